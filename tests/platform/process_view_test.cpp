#include "platform/process_view.hpp"

#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

struct Counter {
  int value = 0;
};
using View = ProcessView<Counter>;

TEST(ProcessView, TheNewestInstallationWinsAndEachRemovesOnlyItself) {
  EXPECT_EQ(View::get(), nullptr);
  EXPECT_THROW(View::required("counter"), std::logic_error);

  auto program = std::make_shared<Counter>(Counter{1});
  auto fixture = std::make_shared<Counter>(Counter{2});
  std::optional<View::Installation> outer(std::in_place, program);
  {
    View::Installation inner(fixture);
    EXPECT_EQ(View::get()->value, 2);
    // The outer owner goes first: the inner one still answers, and the
    // outer one is gone for good once the inner one is removed.
    outer.reset();
    EXPECT_EQ(View::required("counter")->value, 2);
  }
  EXPECT_EQ(View::get(), nullptr);
}

TEST(ProcessView, TheViewDoesNotKeepTheObjectAlive) {
  std::weak_ptr<Counter> watched;
  {
    auto object = std::make_shared<Counter>();
    watched = object;
    View::Installation installed(object);
    object.reset();
    ASSERT_NE(View::get(), nullptr);  // the installation is the owner here
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(View::get(), nullptr);
}

}  // namespace
}  // namespace corvane::platform
