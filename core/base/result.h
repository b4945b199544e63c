// Result<T, E>: a value or an error. Errors are short English texts for the
// operator unless a module names another error type (IoError for port I/O).
// Nothing is thrown across a module boundary; operations return these.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace talven {

template <class E>
struct Failure {
    E error;
};

inline Failure<std::string> fail(std::string text) { return {std::move(text)}; }

template <class E>
Failure<std::decay_t<E>> fail_with(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }

    const E& error() const { return std::get<1>(v_); }
    E&& take_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Failure<E> f) : err_(std::move(f.error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return err_; }
    E&& take_error() { return std::move(err_); }

private:
    E err_{};
    bool failed_ = false;
};

inline Result<void> ok_result() { return {}; }

}  // namespace talven
