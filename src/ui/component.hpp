#pragma once
// Components, signals, contexts and tasks.
//
// A component is a class deriving from `Component<Props>`; its members are its local state
// (made when it is first shown, gone when it is no longer shown). It re-renders when its
// parent gives it properties that differ (`operator==`), when it calls `redraw()`, or when a
// signal it read in its last render is set. `component<C>(props)` places one in a tree.

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ui/node.hpp"

namespace velmora::ui {

class Root;
struct MNode;

// Values looked up by type: what a launch supplies and what a component provides to those
// below it.
class Contexts {
 public:
  template <typename T>
  void put(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  [[nodiscard]] T* find() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  [[nodiscard]] bool empty() const { return values_.empty(); }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class Runtime;
namespace detail {
struct TaskLife;
}
class Task;

// What lasts for the whole run, across a reload of the page: the host keeps one store and
// offers it (as a `Lasting*` launch context) to every root it makes, so the components of a
// page mounted again find what the run already knows, and work whose answer belongs to the
// run is a task of the store rather than of a component that a reload destroys. Main
// thread only.
//
// Shutdown order: the store's tasks end when it goes. The host destroys it after every
// root it made and before the runtime its tasks run on.
class Lasting {
 public:
  Lasting() = default;
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;
  ~Lasting();

  // The run's one T, made on first use.
  template <typename T>
  std::shared_ptr<T> get() {
    auto& slot = values_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

  // Runs `body` on `rt` as a task of the run: it ends (its sleeps and main-thread calls
  // return false) when this store goes.
  void spawn(Runtime* rt, std::function<boost::asio::awaitable<void>(Task)> body);

 private:
  std::vector<std::shared_ptr<detail::TaskLife>> tasks_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The interface's own runtime: timers and requests run on its io_context; whatever touches
// components is handed to the main thread.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual boost::asio::io_context& io() = 0;
  // Runs `fn` on the main thread, later.
  virtual void post_main(std::function<void()> fn) = 0;
};

namespace detail {

struct SignalCore {
  std::vector<ComponentBase*> readers;
  void subscribe(ComponentBase* c);
  void unsubscribe(ComponentBase* c);
  void notify();
};

// Whether a component's task may still touch it. Set and read on the main thread only;
// the atomic lets the runtime's threads stop early.
struct TaskLife {
  std::atomic<bool> alive{true};
  std::mutex mu;
  std::vector<std::function<void()>> cancels;  // run on kill
  void kill();
};

// Starts `body` on `rt`'s io_context on a strand of its own; the task ends when the
// returned life is killed. None without a runtime.
std::shared_ptr<TaskLife> start_task(Runtime* rt, std::function<boost::asio::awaitable<void>(Task)> body);

}  // namespace detail

// A handle given to a component's task body.
class Task {
 public:
  Task(std::shared_ptr<detail::TaskLife> life, Runtime* rt) : life_(std::move(life)), rt_(rt) {}
  // Sleeps on the interface runtime; false when the component was removed meanwhile.
  boost::asio::awaitable<bool> sleep(std::chrono::nanoseconds d) const;
  // Runs `fn` on the main thread while the component exists and waits until it ran; false
  // when the component is gone (then `fn` never runs).
  boost::asio::awaitable<bool> main(std::function<void()> fn) const;
  [[nodiscard]] bool alive() const { return life_->alive.load(); }
  [[nodiscard]] Runtime& runtime() const { return *rt_; }

 private:
  std::shared_ptr<detail::TaskLife> life_;
  Runtime* rt_;
};

class ComponentBase {
 public:
  ComponentBase() = default;
  ComponentBase(const ComponentBase&) = delete;
  ComponentBase& operator=(const ComponentBase&) = delete;
  virtual ~ComponentBase();

  virtual Node render() = 0;
  // After the first render has reached the page's batch.
  virtual void mounted() {}

  // Renders this component again at the next frame.
  void redraw();

  // The nearest value of type T provided above this component or supplied at launch.
  template <typename T>
  [[nodiscard]] T* context() const {
    for (const ComponentBase* c = this; c != nullptr; c = c->parent_)
      if (auto* v = c->provided_.find<T>()) return v;
    return root_context<T>();
  }
  // Offers `value` to every component below this one.
  template <typename T>
  void provide(T value) {
    provided_.put(std::move(value));
  }

  // Runs `body` on the interface runtime as a task of this component: it ends (its sleeps
  // return false) when the component is removed.
  void spawn(std::function<boost::asio::awaitable<void>(Task)> body);

  [[nodiscard]] Runtime* runtime() const;

 private:
  friend class Root;
  friend struct detail::SignalCore;
  template <typename T>
  friend class Signal;

  template <typename T>
  [[nodiscard]] T* root_context() const;
  [[nodiscard]] const Contexts* launch_contexts() const;
  void read_signal(const std::shared_ptr<detail::SignalCore>& s);
  void drop_subscriptions();
  void end_tasks();

  Root* root_ = nullptr;
  MNode* node_ = nullptr;
  ComponentBase* parent_ = nullptr;
  Contexts provided_;
  std::vector<std::shared_ptr<detail::SignalCore>> subscriptions_;
  std::vector<std::shared_ptr<detail::TaskLife>> tasks_;
};

template <typename T>
T* ComponentBase::root_context() const {
  const Contexts* c = launch_contexts();
  return c ? c->find<T>() : nullptr;
}

template <typename P>
class Component : public ComponentBase {
 public:
  using Props = P;
  [[nodiscard]] const P& props() const { return *props_; }

 private:
  template <typename C>
  friend Node component(typename C::Props props);
  std::shared_ptr<const P> props_;
};

// Properties of a component that takes none.
struct NoProps {
  friend bool operator==(const NoProps&, const NoProps&) = default;
};

// The component that is rendering now, on the main thread (signals register with it).
ComponentBase* current_component();
void set_current_component(ComponentBase* c);

// A value whose readers re-render when it is set. Copies share the value; two signals are
// equal when they are the same one.
template <typename T>
class Signal {
 public:
  explicit Signal(T initial = T{}) : st_(std::make_shared<State>(std::move(initial))) {}

  // The value; the rendering component becomes a reader.
  [[nodiscard]] const T& get() const {
    if (auto* c = current_component()) c->read_signal(st_);
    return st_->value;
  }
  // The value without reading it.
  [[nodiscard]] const T& peek() const { return st_->value; }
  void set(T v) {
    st_->value = std::move(v);
    st_->notify();
  }
  // Sets only a value that differs; true when it did.
  bool set_if_changed(T v) {
    if (st_->value == v) return false;
    set(std::move(v));
    return true;
  }

  friend bool operator==(const Signal& a, const Signal& b) { return a.st_ == b.st_; }

 private:
  struct State : detail::SignalCore {
    explicit State(T v) : value(std::move(v)) {}
    T value;
  };
  std::shared_ptr<State> st_;
};

// A child component with its properties.
template <typename C>
Node component(typename C::Props props) {
  static const char type_tag = 0;
  using P = typename C::Props;
  auto spec = std::make_shared<ComponentSpec>();
  spec->type = &type_tag;
  spec->make = []() -> std::unique_ptr<ComponentBase> { return std::make_unique<C>(); };
  spec->props = std::make_shared<const P>(std::move(props));
  spec->props_equal = [](const void* a, const void* b) {
    return *static_cast<const P*>(a) == *static_cast<const P*>(b);
  };
  spec->assign = [](ComponentBase& c, std::shared_ptr<const void> p) {
    static_cast<C&>(c).props_ = std::static_pointer_cast<const P>(std::move(p));
  };
  return Node::of_component(std::move(spec));
}

}  // namespace velmora::ui
