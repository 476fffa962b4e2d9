#pragma once
// What the update check and the notice lookup share: the maker's host, the switch that
// turns both off, and how they are timed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::maker {

// The value of an environment variable, absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// DISABLE_UPDATE_CHECK set to valid UTF-8 text, the empty text included. A value that is
// not valid text counts as unset.
bool checks_disabled(const EnvLookup& env);

struct Options {
  std::string base;                        // the maker's host, e.g. "https://downloads.example"
  std::chrono::milliseconds delay{0};      // the wait before anything is read or fetched
  std::chrono::milliseconds timeout{5'000};  // total time of one request
  EnvLookup env = process_env;
  std::optional<std::string> ca_file;      // extra trusted authorities (PEM), for tests
};

// The endpoints table's `maker` host with the given wait.
Options defaults(std::chrono::milliseconds delay);

// base followed by path, without doubling the slash of a base that ends with one.
std::string address(std::string_view base, std::string_view path);

}  // namespace velmora::maker
