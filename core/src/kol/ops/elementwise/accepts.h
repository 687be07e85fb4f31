// `Accepts<K, Args...>`: whether the kernel `K` has a call operator that takes exactly `Args...`,
// the one test of what a kernel is built for, from which every builder row and every dispatch entry
// derives its kinds. A call operator takes a type when its parameter is that type or a const
// reference to it, declared so or deduced by a template; an argument that reaches an operator only
// through a conversion (a float into `double operator()(double)`, an integer into a floating
// point parameter) does not count. The operator is resolved for the exact signature, with the
// result type the call gives, so a kernel's concept-constrained templates and its plain overloads
// are held to the same rule.
#pragma once

#include <type_traits>

namespace kol::ops {

namespace detail {

template <class... P>
struct Params {};

// Whether `&K::operator()` resolves to a member of type `R (P...) const`.
template <class K, class R, class... P>
concept HasCallOperator = requires { static_cast<R (K::*)(P...) const>(&K::operator()); };

// Whether `K` has a call operator with the parameters `Done...` followed by each of `Rest...`
// taken by value or by const reference.
template <class K, class R, class Done, class... Rest>
struct TakesExactly;
template <class K, class R, class... Done>
struct TakesExactly<K, R, Params<Done...>> : std::bool_constant<HasCallOperator<K, R, Done...>> {};
template <class K, class R, class... Done, class A, class... Rest>
struct TakesExactly<K, R, Params<Done...>, A, Rest...>
    : std::bool_constant<TakesExactly<K, R, Params<Done..., A>, Rest...>::value ||
                         TakesExactly<K, R, Params<Done..., const A&>, Rest...>::value> {};

}  // namespace detail

template <class K, class... Args>
concept Accepts =
    std::is_invocable_v<const K&, Args...> &&
    detail::TakesExactly<K, std::invoke_result_t<const K&, Args...>, detail::Params<>, Args...>::value;

}  // namespace kol::ops
