#pragma once
// A logger that prints nothing but formats every level, so that the lines
// built from outside input are built (and could fail) as with "--verbose 4".

#include "logging/QvLogger.hpp"

namespace qv::fuzz {

inline QvLogger& quietLogger() {
  static QvLogger* log = [] {
    auto* l = new QvLogger;
    l->sink = [](int, std::string_view) {};
    l->verboseLogging = l->debugLogging = l->requestParsing = l->extraVerboseLogging = true;
    return l;
  }();
  return *log;
}

}  // namespace qv::fuzz
