// {fmt}'s compiled part, built into keyferry. Debian ships it only as libfmt.so, and loading that
// (with the shared C++ runtime it needs) was a good part of every start; compiling the whole
// library into each source file instead more than doubled build times.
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
