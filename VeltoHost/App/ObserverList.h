#pragma once

#include <functional>
#include <map>
#include <vector>

namespace velto::host {

// The observers of one main-thread object: each is told after an observable value changed.
// An observer may add or remove observers while it is being told.
class ObserverList {
public:
    int add(std::function<void()> observer) {
        auto token = ++next_;
        observers_.emplace(token, std::move(observer));
        return token;
    }
    void remove(int token) { observers_.erase(token); }
    void notify() const {
        std::vector<std::function<void()>> current;
        current.reserve(observers_.size());
        for (const auto& [token, observer] : observers_) current.push_back(observer);
        for (auto& observer : current) observer();
    }

    // Stores `value` in `field` and tells the observers only when it changed.
    template <class T>
    bool store(T& field, T value) const {
        if (field == value) return false;
        field = std::move(value);
        notify();
        return true;
    }

private:
    std::map<int, std::function<void()>> observers_;
    int next_ = 0;
};

}  // namespace velto::host
