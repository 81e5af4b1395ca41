// The root of the desktop application's objects, the way the platform's object class is
// for its frameworks: a sender of an action is any object, and an action tells what kind
// of object sent it with dynamic_cast. Errors between the application and the programs
// it talks to travel as error objects (a domain, a code and a description).
//
// Everything here is a plain value type or a base class; only atomic_property holds a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace keldon::desktop {

class object {
public:
    object() = default;
    object(const object&) = default;
    object& operator=(const object&) = default;
    virtual ~object() = default;
};

// A target and its action, bound together: called with the sender. Empty: no action.
using action = std::function<void(object* sender)>;

// A unit of work for a queue or the main thread.
using task = std::function<void()>;

class error : public object {
public:
    error(std::string domain, int64_t code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const std::string& description() const { return description_; }

private:
    std::string domain_;
    int64_t code_;
    std::string description_;
};

// An error or none, shared by the handlers it is passed to.
using error_ref = std::shared_ptr<const error>;

// An atomic property: each get and set is whole, from any thread (the value is copied).
template <typename T>
class atomic_property {
public:
    T get() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard<std::mutex> hold(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace keldon::desktop
