// The one shape in which torbixd's functions answer: the value, or why there is none.
// A request's step fails with a Refusal, the status its reply carries; start-up and the
// files torbixd keeps fail with a message for the log, or for exiting with. The interface
// is std::expected's, which this compiler lacks: Unexpected for std::unexpected.
#pragma once

#include "base/refusal.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace torbixd {

// The error, to return where a Result is expected: return Unexpected(sMessage).
template <class E> struct Unexpected {
    explicit Unexpected(E why) : error(std::move(why)) {}
    E error;
};
template <class E> Unexpected(E) -> Unexpected<E>;

template <class T, class E = Refusal> class [[nodiscard]] Result {
public:
    // Only what converts to T as it stands: a message never becomes a T by aggregate
    // initialisation.
    template <class U = T>
    requires std::is_convertible_v<U&&, T> Result(U&& value)
        : m_held(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Result(Unexpected<G> failure) : m_held(std::in_place_index<1>, std::move(failure.error)) {}
    // A refusal is never a value: it is the error as it stands.
    Result(Refusal refusal) requires std::is_same_v<E, Refusal>
        : m_held(std::in_place_index<1>, std::move(refusal)) {}

    bool has_value() const { return m_held.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(m_held); }
    const T& operator*() const { return std::get<0>(m_held); }
    T* operator->() { return &std::get<0>(m_held); }
    const T* operator->() const { return &std::get<0>(m_held); }
    E& error() { return std::get<1>(m_held); }
    const E& error() const { return std::get<1>(m_held); }

private:
    std::variant<T, E> m_held;
};

// Nothing to answer but whether it worked.
template <class E> class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Unexpected<G> failure) : m_error(std::in_place, std::move(failure.error)) {}
    Result(Refusal refusal) requires std::is_same_v<E, Refusal>
        : m_error(std::in_place, std::move(refusal)) {}

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    E& error() { return *m_error; }
    const E& error() const { return *m_error; }

private:
    std::optional<E> m_error;
};

// A value or a message: start-up, the state files, the conversion journals.
template <class T> using MessageResult = Result<T, std::string>;

} // namespace torbixd
