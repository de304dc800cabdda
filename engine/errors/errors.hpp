// The engine's error kinds, at the bottom of the engine so every folder can raise them. Every
// engine failure is one of these, so the service can map each kind to an answer in one place:
//   EngineError            the general engine error (base of all below)
//   InvalidValueError      a value the engine cannot accept (bad preset, family, block, limit)
//   DataValidationError    an invalid value the user must see: its message is shown unchanged
//   MissingKeyError        a mapping lacks a key a rule reads (not an invalid value)
//   RunCancelled           the user cancelled the run (not an invalid value)
#pragma once

#include <stdexcept>
#include <string>

namespace torvik {

class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidValueError : public EngineError {
 public:
  using EngineError::EngineError;
};

class DataValidationError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Raised by a lookup of a key a specification or mapping does not hold; the message is the key.
class MissingKeyError : public EngineError {
 public:
  explicit MissingKeyError(const std::string& key) : EngineError(key), key_(key) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// A value of the wrong type where a rule reads a number, text or list.
class TypeMismatchError : public EngineError {
 public:
  using EngineError::EngineError;
};

// The message says where the run stopped ("Run cancelled during Monte Carlo validation"); the
// default is the text of a cancellation between genomes and stream items.
class RunCancelled : public EngineError {
 public:
  RunCancelled() : EngineError("Run cancelled by user") {}
  explicit RunCancelled(const std::string& message) : EngineError(message) {}
};

}  // namespace torvik
