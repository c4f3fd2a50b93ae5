#pragma once
// The base of every view model of the disk client: plain state that a skin
// (the Qt windows, or a scripted presenter in tests) renders, plus observers
// told after each change so the skin can re-render. View models live on the
// main thread; observers run there, synchronously, in the order they were
// added. An observer may remove itself while it runs.

#include <cstdint>
#include <functional>
#include <map>

namespace quarn::disk {

class ViewModel {
public:
  using Observer = std::function<void()>;
  using Token = std::uint64_t;

  virtual ~ViewModel() = default;

  Token observe(Observer observer) {
    observers_.emplace(next_, std::move(observer));
    return next_++;
  }
  void unobserve(Token token) { observers_.erase(token); }

protected:
  // Call after changing state; tells every observer once.
  void changed() {
    auto snapshot = observers_;
    for (auto& [token, observer] : snapshot) {
      if (observers_.count(token)) observer();
    }
  }

private:
  std::map<Token, Observer> observers_;
  Token next_ = 1;
};

}  // namespace quarn::disk
