#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "window/display.hpp"

namespace {

// The app's whole log, in a file of the test output folder. Opened close-on-exec: WebKit's
// processes must hold no file of ours.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    set_formatter_(velmora_core::log::line_formatter());
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  [[nodiscard]] bool open() const { return fd_ >= 0; }

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}
  int fd_;
};

// Says where the log of a failed test is, after its failures.
class LogPointer final : public testing::EmptyTestEventListener {
 public:
  explicit LogPointer(std::filesystem::path path) : path_(std::move(path)) {}
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result()->Failed()) std::printf("The app's log of this run: %s\n", path_.c_str());
  }

 private:
  std::filesystem::path path_;
};

// The test a process runs, as a file name ("all" for a run of several).
std::string log_name(const std::string& filter) {
  if (filter.empty() || filter.find_first_of("*?:-") != std::string::npos) return "all";
  std::string name;
  for (const char c : filter) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ? c : '_';
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  // ctest's own log file, for one, is no business of WebKit's processes.
  velmora_core::files::mark_inherited_close_on_exec();
  testing::InitGoogleTest(&argc, argv);
  // A test of the desktop's text scale needs it before GTK starts: its name says which.
  const std::string filter = testing::GTEST_FLAG(filter);
  const bool at_125 = filter.find("AtTextScale125") != std::string::npos;
  const bool at_150 = filter.find("AtTextScale150") != std::string::npos;
  if (at_125 != at_150) setenv("GDK_DPI_SCALE", at_125 ? "1.25" : "1.5", 1);
  // Listing the tests needs no display.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  // The streaming app logs many lines a second: they go to a file, so that a failure's
  // messages are what the test prints. Standard output keeps the errors, and everything
  // when VELMORA_LOG asks for a level.
  const auto log_path = velmora_test::Display::output_dir() / "logs" / (log_name(filter) + ".log");
  std::filesystem::create_directories(log_path.parent_path());
  const auto file = std::make_shared<FileSink>(log_path);
  if (file->open()) {
    velmora_core::log::add_sink(file);
    if (!std::getenv("VELMORA_LOG")) velmora_core::log::set_output_level(velmora_core::log::Level::err);
    testing::UnitTest::GetInstance()->listeners().Append(new LogPointer(log_path));
  }
  // Only the accessibility tests speak on an accessibility bus: it costs the others time.
  velmora_test::Display::start(filter.find("A11yWindow") != std::string::npos);
  const int result = RUN_ALL_TESTS();
  velmora_core::log::remove_sink(file);
  return result;
}
