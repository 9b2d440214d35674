#include <gtest/gtest.h>

#include "tq_collectors/collector.hpp"

namespace tq_collectors {
namespace {

class NamedCollector final : public Collector {
 public:
  NamedCollector(std::string name, std::vector<Capability> needs) {
    descriptor_.id = tq_core::new_uuid_v7();
    descriptor_.name = std::move(name);
    descriptor_.required_capabilities = std::move(needs);
  }
  const CollectorDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<tq_core::Result<std::vector<tq_core::Observation>>> collect() override {
    co_return std::vector<tq_core::Observation>{};
  }

 private:
  CollectorDescriptor descriptor_;
};

TEST(CollectorRegistry, AdmitsOnlyCollectorsWhoseEveryCapabilityIsGranted) {
  using C = Capability;
  struct Case {
    std::set<Capability> granted;
    std::vector<Capability> needs;
    std::optional<Capability> refused_for;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{}, {C::ScreenCapture}, C::ScreenCapture},
      {{}, {C::SystemMetrics, C::ScreenCapture}, C::SystemMetrics},
      {{C::SystemMetrics}, {C::SystemMetrics, C::ScreenCapture}, C::ScreenCapture},
      {{C::ActiveWindowInspection, C::InputActivityDetection},
       {C::InputActivityDetection},
       std::nullopt},
  };
  for (const auto& c : cases) {
    CollectorRegistry registry(c.granted);
    const auto result =
        registry.register_collector(std::make_shared<NamedCollector>("Probe", c.needs));
    if (c.refused_for) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (CapabilityNotGranted{"Probe", *c.refused_for}));
      EXPECT_TRUE(registry.collectors().empty());
    } else {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(registry.collectors().size(), 1u);
    }
  }
}

TEST(CollectorRegistry, KeepsRegistrationOrderAndNamesTheRefusal) {
  CollectorRegistry registry({Capability::SystemMetrics});
  auto a = std::make_shared<NamedCollector>("A", std::vector{Capability::SystemMetrics});
  auto b = std::make_shared<NamedCollector>("B", std::vector<Capability>{});
  const auto refused = registry.register_collector(
      std::make_shared<NamedCollector>("Screenshots", std::vector{Capability::ScreenCapture}));
  ASSERT_TRUE(registry.register_collector(a).has_value());
  ASSERT_TRUE(registry.register_collector(b).has_value());
  ASSERT_TRUE(registry.register_collector(a).has_value());  // nothing stops a second registration
  EXPECT_EQ(registry.collectors(), (std::vector<std::shared_ptr<Collector>>{a, b, a}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "collector 'Screenshots' requires capability ScreenCapture, which is not granted");
  EXPECT_EQ(capability_name(Capability::NetworkInspection), "NetworkInspection");
}

}  // namespace
}  // namespace tq_collectors
