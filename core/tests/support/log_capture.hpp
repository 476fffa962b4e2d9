/*
 * Collects log lines in memory through a sink that is registered on construction and removed on
 * destruction. Logging threads append to the sink's list, and the reading methods work on a copy
 * of it, so a test can look while other threads still log.
 */
#pragma once
// Captures the log lines written while it lives, as "LEVEL target: message".

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/log.hpp"

namespace velmora_test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { velmora_core::log::add_sink(sink_); }
  ~LogCapture() { velmora_core::log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // Every captured line joined, for "never appears" checks.
  std::string text() const {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all;
  }
  // Searches the joined text, so a needle holding a newline can match across two lines.
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  // The messages of the lines that begin with `prefix` ("WARN velmora_core::market: "),
  // without it, in order.
  std::vector<std::string> messages(const std::string& prefix) const {
    // With the prefix "WARN a: ", the line "WARN a: late" gives "late".
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the base sink's own mutex, which spdlog holds around sink_it_; lines() takes
    // this one alone.
    mutable std::mutex lines_mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string level;
      switch (msg.level) {
        case spdlog::level::trace: level = "TRACE"; break;
        case spdlog::level::debug: level = "DEBUG"; break;
        case spdlog::level::info: level = "INFO"; break;
        case spdlog::level::warn: level = "WARN"; break;
        // Critical messages are labelled ERROR too.
        default: level = "ERROR"; break;
      }
      // Built from the raw payload, so a formatter pattern set on the sink has no effect here.
      std::string line = level + " " + std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                         std::string(msg.payload.data(), msg.payload.size());
      std::lock_guard lock(lines_mu);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace velmora_test
