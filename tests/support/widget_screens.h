// What the widget tests share: names that are awkward to draw, and reading a selection list
// off a screen.
#pragma once

#include <string>
#include <vector>

#include "support/screen.h"

namespace testing_support {

// A host name of 130 characters.
std::string LongName();
// Twelve names, so that a page of ten has page marks: long ones that wrap, wide characters (CJK,
// emoji), a combining mark, and ordinary ones.
const std::vector<std::string>& AwkwardNames();

// Checks that a selection list on `screen` shows `item` in its active row, whole or cut short
// with "…", and has no other active row.
void ExpectActiveRow(const Screen& screen, const std::string& item);

}  // namespace testing_support
