// Read first by every C++ file the fuzz preset compiles with clang older than 19.
//
// libstdc++ 12 offers std::expected, and std::variant's constexpr members, only where
// __cpp_concepts is 202002L: they rest on conditionally trivial special members (P0848).
// clang implements those from version 16 on, but reports 201907L until version 19, so the
// standard library would hide std::expected from a compiler that handles it.
#undef __cpp_concepts
#define __cpp_concepts 202002L
