#pragma once

namespace velto {

// Visits a std::variant with one lambda per case.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang before 17 does not deduce aggregate templates without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velto
