#include "src/app/upward_hooks.hpp"

#include <algorithm>
#include <boost/mp11/algorithm.hpp>
#include <string>
#include <type_traits>

#include "base/async/panic.hpp"

namespace tellune::app {
namespace {

// The step that does nothing and succeeds, for a hook of this signature.
template <typename R, typename... Args>
void do_nothing(std::function<R(Args...)>& step) {
  if constexpr (std::is_void_v<R>) {
    step = [](Args...) {};
  } else if constexpr (std::is_same_v<R, bool>) {
    step = [](Args...) { return true; };
  } else if constexpr (std::is_same_v<R, Result<void>>) {
    step = [](Args...) -> Result<void> { return {}; };
  } else {
    static_assert(std::is_same_v<R, UpwardHooks::Task<void>>);
    step = [](Args...) -> UpwardHooks::Task<void> { co_return; };
  }
}

}  // namespace

void register_upward_hooks(const framework::App& app, UpwardHooks hooks,
                           std::initializer_list<std::string_view> left_out) {
  using Members = boost::describe::describe_members<UpwardHooks, boost::describe::mod_public>;
  for (std::string_view name : left_out) {
    bool known = false;
    boost::mp11::mp_for_each<Members>([&](auto member) { known = known || name == member.name; });
    if (!known)
      async::panic("no upward hook is named " + std::string(name));
  }
  boost::mp11::mp_for_each<Members>([&](auto member) {
    auto& step = hooks.*member.pointer;
    if (step)
      return;
    if (std::ranges::find(left_out, std::string_view(member.name)) == left_out.end())
      async::panic(std::string("the upward hook ") + member.name + " was not registered");
    do_nothing(step);
  });
  app.manage(std::move(hooks));
}

UpwardHooks upward_hooks(const framework::App& app) {
  framework::Managed<UpwardHooks>* registered = app.try_state<UpwardHooks>();
  if (!registered)
    async::panic("the application's upward hooks were not registered");
  return *registered->lock_ignoring_poison();
}

}  // namespace tellune::app
