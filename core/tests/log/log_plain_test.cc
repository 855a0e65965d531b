// Events written where memory may have run out: the line is written whatever allocation fails.
#include "core/log/fatal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/failing_allocations.h"
#include "core/testing/process_output.h"
#include "core/testing/temp_dir.h"

namespace core::log {
namespace {

// Standard error sent to `path` while it lives.
class StandardErrorTo {
 public:
  explicit StandardErrorTo(const std::filesystem::path& path)
      : saved_(::dup(STDERR_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    EXPECT_GE(saved_, 0);
    EXPECT_GE(file_, 0);
    EXPECT_GE(::dup2(file_, STDERR_FILENO), 0);
  }
  ~StandardErrorTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StandardErrorTo(const StandardErrorTo&) = delete;
  StandardErrorTo& operator=(const StandardErrorTo&) = delete;

 private:
  int saved_;
  int file_;
};

// Every allocation from the k-th on fails, for each k until the event needs no more: the line names
// its message and every field each time, and the observer sees the event once memory allows it.
TEST(PlainEventTest, TheLineIsWrittenWhateverAllocationFails) {
  init();
  core::testing::TempDir dir;
  const std::string path(300, 'p');  // past the short-string buffer: its copies allocate
  // Keeps no JSON value: destroying one allocates.
  struct Seen {
    std::size_t events = 0;
    std::string path;
    std::uint64_t lsn = 0;
  };
  auto seen = std::make_shared<Seen>();
  const Observer previous = set_observer([seen](Level, std::string_view, std::string_view message, const Fields& fields) {
    if (message != "not enough memory to test") return;
    seen->path = fields.at("path").get<std::string>();
    seen->lsn = fields.at("lsn").get<std::uint64_t>();
    ++seen->events;
  });
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    *seen = Seen{};
    bool failed_any = false;
    {
      StandardErrorTo captured(dir.path() / "stderr");
      core::testing::FailingAllocations failing(k);
      error_plain("core::log", "not enough memory to test", {{"path", path}, {"offset", 16}, {"lsn", 7}});
      failed_any = failing.failed_any();
    }
    const std::string line = core::testing::file_contents(dir.path() / "stderr");
    const auto fields = core::testing::logged_fields(line, "not enough memory to test");
    ASSERT_TRUE(fields.is_object()) << line;
    EXPECT_EQ(fields.value("path", ""), path);
    EXPECT_EQ(fields.value("offset", 0), 16);
    EXPECT_EQ(fields.value("lsn", 0), 7);
    EXPECT_NE(line.find("\"level\":\"error\",\"target\":\"core::log\""), std::string::npos) << line;
    if (!failed_any) {
      EXPECT_EQ(seen->events, 1u);
      EXPECT_EQ(seen->path, path);
      EXPECT_EQ(seen->lsn, 7u);
      break;
    }
  }
  set_observer(previous);
}

}  // namespace
}  // namespace core::log
