#pragma once
// State objects registered once by type and handed to any command that asks
// for them. Registration happens before the loop runs; lookups afterwards are
// read-only, so the registry itself needs no lock.
#include <any>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace shell {

struct StateNotManaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StateRegistry {
 public:
  // Registers a shared object; a second registration of the same type is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    auto [it, inserted] = map_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    if (inserted) order_.push_back(std::type_index(typeid(T)));
    return inserted;
  }

  template <class T>
  T* try_get() const {
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  [[nodiscard]] std::shared_ptr<T> shared() const {
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) throw StateNotManaged(std::string("state not managed for type ") + typeid(T).name());
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T& get() const {
    if (T* p = try_get<T>()) return *p;
    throw StateNotManaged(std::string("state not managed for type ") + typeid(T).name());
  }

  // Registration order, for checks of start-up.
  const std::vector<std::type_index>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
  std::vector<std::type_index> order_;
};

}  // namespace shell
