/*
 * Tests spec parsing, the registry and its error texts. Fixture tests start from a registry
 * holding the built-in models; the others build a registry of NamedExtractor instances, whose
 * single entity carries the instance's name, so name_of shows which extractor a resolved version
 * is bound to. Covers activation history, failures that must leave the registry unchanged, and
 * concurrent resolution and extraction from several threads.
 */
#include "slm/registry/model_registry.h"

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "slm/lightweight/keyword_extractors.h"

namespace slm::registry {
namespace {

using extractor::EntityExtractor;
using extractor::ExtractedEntity;

// An extractor that names itself, so a test can tell which one a version is bound to.
class NamedExtractor final : public EntityExtractor {
 public:
  explicit NamedExtractor(std::string name) : name_(std::move(name)) {}
  std::expected<std::vector<ExtractedEntity>, core::error::OpaqueError> extract(std::string_view) const override {
    return std::vector<ExtractedEntity>{{name_, "Test", 1.0f}};
  }

 private:
  std::string name_;
};

std::shared_ptr<const EntityExtractor> named(std::string name) {
  return std::make_shared<NamedExtractor>(std::move(name));
}

// A NamedExtractor ignores its input, so extracting from an empty text still yields one entity
// whose text is the name.
std::string name_of(const ResolvedModel& model) { return model.extractor->extract("").value().at(0).text; }

TEST(ModelSpec, SplitsAtFirstAtOnlyWhenBothSidesAreNonEmpty) {
  struct Case {
    const char* spec;
    std::string_view model_id;
    std::optional<std::string_view> version;
  };
  // Each case gives the exact views parse_model_spec must return; the empty spec must come back
  // with no version at all, not an empty one.
  constexpr Case kCases[] = {
      {"divudov-uver@1.0.0", "divudov-uver", "1.0.0"},
      {"divudov-uver", "divudov-uver", std::nullopt},
      {"divudov-uver@", "divudov-uver@", std::nullopt},
      {"@1.0.0", "@1.0.0", std::nullopt},
      {"@", "@", std::nullopt},
      {"", "", std::nullopt},
      {"m@v@w", "m", "v@w"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(parse_model_spec(c.spec), (ModelSpec{c.model_id, c.version}));
  }
}

class ModelRegistryTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test if the built-ins cannot be registered, so every fixture test
  // sees both models with version 1.0.0 active.
  void SetUp() override { ASSERT_TRUE(lightweight::register_builtin_models(registry_).has_value()); }

  ModelRegistry registry_;
};

TEST_F(ModelRegistryTest, BuiltinsResolveToTheirOnlyVersion) {
  // The bare ids resolve through the active version, while the explicit 1.0.0 goes through the
  // named-version lookup.
  for (const char* spec : {"divudov-uver@1.0.0", "divudov-uver", "glm-4-flash-lite"}) {
    SCOPED_TRACE(spec);
    const auto resolved = registry_.resolve(spec);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->version, "1.0.0");
    EXPECT_NE(resolved->extractor, nullptr);
  }
  EXPECT_EQ(registry_.activation_history("divudov-uver"), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(registry_.activation_history("glm-4-flash-lite"), std::vector<std::string>{"1.0.0"});
}

TEST_F(ModelRegistryTest, UnknownModelsAndVersionsFailWithTheirTexts) {
  struct Case {
    const char* spec;
    RegistryError error;
    const char* text;
  };
  // "DIVUDOV-UVER" fails because ids are compared byte for byte; "divudov-uver@" and "@1.0.0" are
  // not split, so the whole text is reported as the unknown id; an empty spec gives "model not
  // found: " with nothing after the colon.
  const Case cases[] = {
      {"divudov-uver@2.0.0", {RegistryErrc::VersionNotFound, "divudov-uver", "2.0.0"},
       "version not found for model divudov-uver: 2.0.0"},
      {"triplex", {RegistryErrc::ModelNotFound, "triplex", ""}, "model not found: triplex"},
      {"DIVUDOV-UVER", {RegistryErrc::ModelNotFound, "DIVUDOV-UVER", ""}, "model not found: DIVUDOV-UVER"},
      {"divudov-uver@", {RegistryErrc::ModelNotFound, "divudov-uver@", ""}, "model not found: divudov-uver@"},
      {"@1.0.0", {RegistryErrc::ModelNotFound, "@1.0.0", ""}, "model not found: @1.0.0"},
      {"", {RegistryErrc::ModelNotFound, "", ""}, "model not found: "},
      {"divudov-uver@1.0.0@x", {RegistryErrc::VersionNotFound, "divudov-uver", "1.0.0@x"},
       "version not found for model divudov-uver: 1.0.0@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto resolved = registry_.resolve(c.spec);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), c.error);
    EXPECT_EQ(message(resolved.error()), c.text);
  }
}

TEST_F(ModelRegistryTest, RegisteringTheBuiltinsTwiceFails) {
  // The first register_model call already fails, so register_builtin_models returns before
  // touching glm-4-flash-lite or activating, and the history keeps its single entry.
  const auto again = lightweight::register_builtin_models(registry_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), (RegistryError{RegistryErrc::VersionAlreadyExists, "divudov-uver", "1.0.0"}));
  EXPECT_EQ(message(again.error()), "model version already exists for model divudov-uver: 1.0.0");
  EXPECT_EQ(registry_.activation_history("divudov-uver"), std::vector<std::string>{"1.0.0"});
}

TEST_F(ModelRegistryTest, SharedRegistryResolvesAndExtractsFromManyThreads) {
  // The latch releases all four threads together so that their resolve and extract calls overlap.
  std::latch start(4);
  std::vector<std::size_t> found(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of found, so the vector needs no lock, and join makes
  // those writes visible to the final check.
  for (std::size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        // Even threads resolve through the active version and odd ones through a named version,
        // exercising both lookup paths at once.
        const auto model = registry_.resolve(t % 2 == 0 ? "divudov-uver" : "glm-4-flash-lite@1.0.0");
        found[t] = model.value().extractor->extract("A trusted startup indexes the graph").value().size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found, (std::vector<std::size_t>{2, 2, 2, 2}));  // startup, rust; graph, index
}

TEST(ModelRegistry, ActivationMovesTheActiveVersionAndGrowsTheHistory) {
  ModelRegistry registry;
  // The first registration makes A active; registering B does not move it.
  ASSERT_TRUE(registry.register_model("m", "A", named("a")).has_value());
  ASSERT_TRUE(registry.register_model("m", "B", named("b")).has_value());
  EXPECT_EQ(name_of(registry.resolve("m").value()), "a");
  EXPECT_EQ(registry.activation_history("m"), (std::vector<std::string>{"A"}));

  // activate both switches the active version and returns the selected model.
  const auto b = registry.activate("m", "B");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->version, "B");
  EXPECT_EQ(name_of(registry.resolve("m").value()), "b");
  EXPECT_EQ(registry.activation_history("m"), (std::vector<std::string>{"A", "B"}));

  // Activating A twice appends it once, because the second call finds it already active.
  ASSERT_TRUE(registry.activate("m", "A").has_value());
  ASSERT_TRUE(registry.activate("m", "A").has_value());
  EXPECT_EQ(name_of(registry.resolve("m").value()), "a");
  EXPECT_EQ(registry.activation_history("m"), (std::vector<std::string>{"A", "B", "A"}));
  // Resolving a named version never changes the active one.
  EXPECT_EQ(name_of(registry.resolve("m@B").value()), "b");
  EXPECT_EQ(name_of(registry.resolve("m").value()), "a");
}

TEST(ModelRegistry, FailedRegisterAndActivateChangeNothing) {
  ModelRegistry registry;
  ASSERT_TRUE(registry.register_model("m", "1", named("first")).has_value());
  // The duplicate is refused and the extractor registered first stays bound to the version.
  const auto twice = registry.register_model("m", "1", named("second"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code, RegistryErrc::VersionAlreadyExists);
  EXPECT_EQ(name_of(registry.resolve("m@1").value()), "first");

  // A missing version leaves both the active version and the history as they were.
  const auto missing = registry.activate("m", "2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (RegistryError{RegistryErrc::VersionNotFound, "m", "2"}));
  EXPECT_EQ(registry.resolve("m").value().version, "1");
  EXPECT_EQ(registry.activation_history("m"), (std::vector<std::string>{"1"}));

  // An unknown model reports ModelNotFound with an empty version.
  const auto unknown = registry.activate("x", "1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), (RegistryError{RegistryErrc::ModelNotFound, "x", ""}));
}

TEST(RegistryError, TextsAndDiagnosticForm) {
  // No registry operation returns NoRollbackTarget, so its text is checked by building the error
  // directly.
  EXPECT_EQ(message({RegistryErrc::NoRollbackTarget, "m", ""}), "rollback target is not available for model: m");
  // The raw string shows that the quote inside the model id is escaped in the diagnostic form.
  EXPECT_EQ(debug_string({RegistryErrc::ModelNotFound, "m\"x", ""}), R"(ModelNotFound("m\"x"))");
  EXPECT_EQ(debug_string({RegistryErrc::VersionNotFound, "m", "2"}),
            R"(VersionNotFound { model_id: "m", version: "2" })");
}

}  // namespace
}  // namespace slm::registry
