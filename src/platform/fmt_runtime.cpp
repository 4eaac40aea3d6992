// {fmt}'s compiled part, built into keyferry. Debian ships it only as libfmt.so, and loading that
// (with the shared C++ runtime it needs) was a good part of every start; compiling the whole
// library into each source file instead more than doubled build times.
// Measured again on 2026-12-17 (same objects, linked once with this file and once against
// libfmt.so 9 and libstdc++.so): `keyferry --version` runs 3.71 M instructions against 5.69 M
// (callgrind, dynamic loader included) and takes 274 page faults against 327; in wall time the
// libfmt.so build was slower in each of 4 alternating perf-stat rounds on the shared, loaded
// machine (earlier quiet-machine figure: about 0.6 ms a start). Once libssh and libcrypto are
// loaded only by the commands that need them, this is a larger share of the light commands'
// start. Keep it only while a measurement of both links still shows the gain.
#include <fmt/format-inl.h>

// The function templates the library leaves to its compiled part.
FMT_BEGIN_NAMESPACE
namespace detail {
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
