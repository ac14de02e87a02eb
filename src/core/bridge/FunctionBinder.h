#pragma once

// Declares a web object's functions as typed handlers, one line each:
//
//     FunctionBinder(*this, m_functions)
//         .bind("log", &GeneralWebObject::log)                  // void log(std::string text)
//         .bind("isInDebugMode", &GeneralWebObject::isInDebugMode)  // void isInDebugMode(Responder)
//         .bind("writeText", &FileWebObject::writeText);        // HandlerResult writeText(WriteTextRequest, Responder)
//
// A handler is a member function (or a non-generic lambda) taking, in this order and each
// optional, its argument and a `Responder`. The argument is decoded from the call's parameters by
// WebRequest::decode (strings, 64-bit integers and doubles read from the raw text, everything else
// through its from_json); a call whose argument cannot be decoded never reaches the handler and is
// answered like a failed handler. A handler returns void, or a HandlerResult when it can fail:
// the dispatcher answers a failure with inputInvalid and logs it. A handler without a Responder
// never answers; the page only sees its callbacks removed.
//
// Binding a name twice is recorded in the table, and the registry refuses the object.

#include "core/bridge/FunctionTable.h"
#include "core/bridge/Responder.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace pp {

namespace binding {

template <typename... Types>
struct TypeList {};

template <typename T>
struct Signature;
template <typename R, typename C, typename... Args>
struct Signature<R (C::*)(Args...)> {
    using Return = R;
    using Parameters = TypeList<Args...>;
};
template <typename R, typename C, typename... Args>
struct Signature<R (C::*)(Args...) const> : Signature<R (C::*)(Args...)> {};
template <typename F>
requires requires {
    &F::operator();
}
struct Signature<F> : Signature<decltype(&F::operator())> {};

template <typename T>
inline constexpr bool isResponder = std::is_same_v<std::remove_cvref_t<T>, Responder>;

template <typename Return, typename Call, typename... Args>
HandlerResult run(const Call& call, Args&&... args) {
    if constexpr (std::is_void_v<Return>) {
        call(std::forward<Args>(args)...);
        return {};
    } else {
        static_assert(std::is_same_v<Return, HandlerResult>, "a web function returns void or HandlerResult");
        return call(std::forward<Args>(args)...);
    }
}

template <typename Return, typename Call>
HandlerResult runAnswering(const Call& call, const Responder& responder) {
    HandlerResult result = run<Return>(call, responder);
    // The dispatcher answers a failed handler; that is its answer.
    if (!result) responder.settle();
    return result;
}

template <typename Return, typename Call, typename Argument>
HandlerResult runAnswering(const Call& call, Argument&& argument, const Responder& responder) {
    HandlerResult result = run<Return>(call, std::forward<Argument>(argument), responder);
    if (!result) responder.settle();
    return result;
}

template <typename Return, typename Call, typename... Parameters>
WebFunction makeFunction(Call call, TypeList<Parameters...>, std::shared_ptr<const std::string> callName) {
    static_assert(sizeof...(Parameters) <= 2, "a web function takes at most an argument and a Responder");
    return [call = std::move(call), callName = std::move(callName)](const WebRequest& request) -> HandlerResult {
        if constexpr (sizeof...(Parameters) == 0) {
            return run<Return>(call);
        } else {
            using First = std::tuple_element_t<0, std::tuple<Parameters...>>;
            if constexpr (sizeof...(Parameters) == 1 && isResponder<First>) {
                return runAnswering<Return>(call, Responder(request, callName));
            } else {
                static_assert(!isResponder<First>, "the argument comes before the Responder");
                using Argument = std::remove_cvref_t<First>;
                auto argument = request.decode<Argument>();
                if (!argument) return fail(argument.error());
                if constexpr (sizeof...(Parameters) == 1) {
                    return run<Return>(call, std::move(argument).value());
                } else {
                    using Second = std::tuple_element_t<1, std::tuple<Parameters...>>;
                    static_assert(isResponder<Second>, "the second parameter of a web function is its Responder");
                    return runAnswering<Return>(call, std::move(argument).value(), Responder(request, callName));
                }
            }
        }
    };
}

}  // namespace binding

template <typename Object>
class FunctionBinder {
public:
    FunctionBinder(Object& object, FunctionTable& table) : m_object(object), m_table(table), m_prefix(object.name()) {
        m_prefix += '.';
    }

    // `handler` is a member function of Object or a non-generic callable.
    template <typename Handler>
    FunctionBinder& bind(std::string name, Handler handler) {
        auto callName = std::make_shared<const std::string>(m_prefix + name);
        if constexpr (std::is_member_function_pointer_v<Handler>) {
            using Signature = binding::Signature<Handler>;
            auto call = [object = &m_object, handler](auto&&... arguments) {
                return (object->*handler)(std::forward<decltype(arguments)>(arguments)...);
            };
            m_table.add(std::move(name), binding::makeFunction<typename Signature::Return>(
                                             std::move(call), typename Signature::Parameters{}, std::move(callName)));
        } else {
            using Signature = binding::Signature<Handler>;
            m_table.add(std::move(name),
                        binding::makeFunction<typename Signature::Return>(
                            std::move(handler), typename Signature::Parameters{}, std::move(callName)));
        }
        return *this;
    }

private:
    Object& m_object;
    FunctionTable& m_table;
    std::string m_prefix;
};

}  // namespace pp
