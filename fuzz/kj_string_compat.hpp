#pragma once

// Force-included by scripts/fuzz only. Cap'n Proto 0.9's kj::StringPtr
// declares operator!= beside operator==, so a clang that follows C++20's
// rule for rewritten comparisons (clang 16 and later) does not reverse
// `const char* == StringPtr`, and kj leaves out its own free operators when
// the compiler has three-way comparison. They are supplied here.

#if defined(__clang__) && __has_include(<kj/string.h>)
#include <kj/string.h>

#if __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
#endif
#endif
