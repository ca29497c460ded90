// Reading the hub's settings from the process environment.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "server/options.h"

namespace vostrel::server {

using EnvLookup = std::function<const char*(const char*)>;

// One environment setting: the variable, the value an unset or empty variable stands for, what
// it does (one sentence or two, for --help), and how the value (or the default) lands in Options.
// `check` returns null for a value the setting takes and otherwise what it takes instead; such
// a value is not applied and stops the start. A setting without one takes any text.
struct Setting {
  const char* name;
  const char* def;
  const char* meaning;
  void (*apply)(Options& o, const std::string& value);
  const char* (*check)(const std::string& value) = nullptr;
};

// Every environment setting, in the order --help lists them. optionsFromEnv walks this table
// and --help prints it, so a setting cannot be read without being documented.
std::span<const Setting> settings();

// The value of variable `key`, or `def` when it is unset or empty.
std::string getenv(const EnvLookup& env, const char* key, const std::string& def);

// Builds the settings from every variable of settings(), with the fixed values for everything
// else. A value that a setting's check refuses leaves that setting at its default and is
// described in Options::Problems and, when `error` is given, there ("PORT: \"51l1\" is not a
// whole number from 0 to 65535"; several joined by "; "); empty when every value was taken.
Options optionsFromEnv(const EnvLookup& env, std::string* error = nullptr);

// The first setting that does not read, as the fatal line says it, or the first the cluster
// cannot run with; empty when all do.
std::string checkSettings(const Options& o);

// Whether this build can join a cluster (built with the NATS client).
bool haveClusterSupport();

// The settings as --help prints them: each variable, its default and its meaning, wrapped to
// fit 80 columns.
std::string settingsHelp();

}  // namespace vostrel::server
