// Result: how everything above text/ says that it failed. One rule per layer:
//
//   - text/ throws: the string cursor's members raise the CursorError kinds (text/cursor_errors.h),
//     which are their contract. The server catches them where a peer's input reaches the cursor
//     (ParseRequest), so none of them can end it.
//   - Above text/, nothing throws and every failure is a value:
//       * std::optional<T> where absence says it all (no such parameter, no free slot, no key);
//       * Result<T> where the caller shows or logs why: the value, or the reason as one line of
//         text, ready for the operator (Result<void> when there is no value to give);
//       * Result<T, E> where the caller tells failures apart: the reason is a kind (an enum) and the
//         caller turns it into text (NameCheck, the refusals of a name).
//     No bool with an error out-parameter, no -1 or empty text for "failed", no exception; the
//     one throw is the route table's at start, for a route the program itself got wrong, which
//     must stop it before it serves anyone.
//   - An object whose construction can fail (it holds a system or library resource) records why,
//     and its owner asks Ready(), a Result<void>, before it is used.
//
// Result is [[nodiscard]], and so is every function that returns an optional or a bool saying
// whether something worked: a failure cannot be dropped by accident, only on purpose with (void).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// Why something failed; returned where a Result is expected: return Failure{"cannot open it"}.
template <class E>
struct Failure {
    E reason;
};
// Spelled out for compilers without deduction for aggregate templates (clang before 17).
template <class E>
Failure(E) -> Failure<E>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> failure) : data_(std::in_place_index<1>, E(std::move(failure.reason))) {}

    bool Ok() const { return data_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    // The value; only when Ok().
    T& operator*() & { return *Held(); }
    const T& operator*() const& { return *Held(); }
    T&& operator*() && { return std::move(*Held()); }
    T* operator->() { return Held(); }
    const T* operator->() const { return Held(); }

    // Why it failed; only when !Ok().
    const E& Error() const {
        assert(!Ok());
        return *std::get_if<1>(&data_);
    }

private:
    T* Held() {
        assert(Ok());
        return std::get_if<0>(&data_);
    }
    const T* Held() const {
        assert(Ok());
        return std::get_if<0>(&data_);
    }

    std::variant<T, E> data_;
};

// Success without a value (return {};), or the reason it failed.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Failure<F> failure) : error_(E(std::move(failure.reason))) {}

    bool Ok() const { return !error_; }
    explicit operator bool() const { return Ok(); }

    // Why it failed; only when !Ok().
    const E& Error() const {
        assert(!Ok());
        return *error_;
    }

private:
    std::optional<E> error_;
};
