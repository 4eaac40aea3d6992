// A terminal for the unit tests of the widgets and key reading: replays input and records what
// is written.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/term/terminal.h"

namespace testing_support {

class FakeTerminal : public term::Terminal {
 public:
  // Each chunk is at hand as a whole, the way one read from a terminal delivers it; between
  // two chunks the user pauses. After the last chunk the input has ended.
  explicit FakeTerminal(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  explicit FakeTerminal(std::string input) : chunks_{std::move(input)} {}

  platform::Status EnterRaw() override {
    ++enters;
    if (fail_enter) return platform::Fail(platform::Errorf("failed to set the terminal to raw mode: fake"));
    raw = true;
    return {};
  }
  void LeaveRaw() override {
    ++leaves;
    raw = false;
  }
  int ReadByte() override {
    while (chunk_ < chunks_.size() && pos_ >= chunks_[chunk_].size()) {
      ++chunk_;
      pos_ = 0;
    }
    if (chunk_ == chunks_.size()) return -1;
    return static_cast<unsigned char>(chunks_[chunk_][pos_++]);
  }
  int PeekBuffered() override {
    if (chunk_ < chunks_.size() && pos_ < chunks_[chunk_].size()) {
      return static_cast<unsigned char>(chunks_[chunk_][pos_]);
    }
    return -1;
  }
  bool ByteReady() override {
    return chunk_ >= chunks_.size() || pos_ < chunks_[chunk_].size() || rest() == 0;
  }
  void Write(std::string_view s) override {
    writes.emplace_back(s);
    sizes_at_writes.push_back(size);
    if (!raw) ++writes_outside_raw;
  }
  std::optional<term::Size> WindowSize() override { return size; }
  bool OutputIsTerminal() override { return output_is_terminal; }
  term::Wake WaitForInput() override {
    // The chunk the next byte comes from.
    size_t next = chunk_;
    size_t pos = pos_;
    while (next < chunks_.size() && pos >= chunks_[next].size()) {
      ++next;
      pos = 0;
    }
    if (resize_ < resizes_.size() && resizes_[resize_].first <= next) {
      size = resizes_[resize_++].second;
      return term::Wake::kResize;
    }
    return term::Wake::kInput;
  }

  // Once everything before chunk `chunk` has been read, the window takes the size `to`.
  void ResizeBefore(size_t chunk, term::Size to) { resizes_.emplace_back(chunk, to); }

  // Everything written, in one piece.
  std::string output() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::optional<term::Size> size;  // unknown by default, as with piped input
  bool output_is_terminal = true;
  bool fail_enter = false;
  bool raw = false;
  int enters = 0;
  int leaves = 0;
  int writes_outside_raw = 0;
  std::vector<std::string> writes;
  std::vector<std::optional<term::Size>> sizes_at_writes;  // the window size as each write came

 private:
  size_t rest() const {
    size_t n = 0;
    for (size_t i = chunk_; i < chunks_.size(); ++i) n += chunks_[i].size() - (i == chunk_ ? pos_ : 0);
    return n;
  }

  std::vector<std::string> chunks_;
  size_t chunk_ = 0;
  size_t pos_ = 0;
  std::vector<std::pair<size_t, term::Size>> resizes_;
  size_t resize_ = 0;
};

}  // namespace testing_support
