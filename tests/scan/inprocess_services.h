// The metadata and media services answered inside this process, the way the
// stand-ins answer a benchmark library in fast mode: the generated films
// ("Bench.Film.NNNNN.mkv" is the film "g-NNNNN"), the catalogue's language
// tables and genres, the generated films' poster, the canned probe and the
// scripted progress of task commands. No sockets and no other process, so a
// scan against them runs at its own ceiling.
//
// Only what a scan of a generated library asks is known: any other file is
// not identified, any other record or image is not found. No faults.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/zelkhttp/client.h"

namespace zelk::scantest {

class InProcessServices : public std::enable_shared_from_this<InProcessServices> {
 public:
  // Reads the language tables and genres of the stand-ins' catalogue and
  // their canned probe.
  explicit InProcessServices(int generatedFilms);

  // A transport to the metadata service (any host), for the REST clients.
  std::unique_ptr<zelkhttp::Transport> MetadataWire();
  // The answer text of one media-service command.
  std::string MediaCommand(const std::string& body);

  // Requests answered so far, both services together.
  std::size_t Requests() const { return requests_.load(); }

 private:
  class Wire;
  zelkhttp::Response Metadata(const zelkhttp::Request& request);
  nlohmann::json Identified(const std::string& fileName) const;
  nlohmann::json Movie(const std::string& source, const std::string& sourceId) const;
  nlohmann::json Progress(const std::string& family, const std::string& file);

  const int generatedFilms_;
  nlohmann::json lan_;
  nlohmann::json genres_;
  nlohmann::json fastProbe_;
  const std::string poster_;
  std::atomic<std::size_t> requests_{0};
  std::mutex mu_;
  // Guarded by mu_: calls so far of the task commands in progress, by
  // command family and file; forgotten once at 100.
  std::map<std::pair<std::string, std::string>, std::size_t> steps_;
};

}  // namespace zelk::scantest
