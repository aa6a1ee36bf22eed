/*
 * Answers metadata requests and media commands inside the test process, without a network. A
 * transport from MetadataWire passes each request to Metadata, which picks the answer by route,
 * while MediaCommand takes a command as JSON text and returns its answer as text. Films are not
 * stored but computed from a number between 1 and generatedFilms_, which an id or a file name
 * carries. Both entry points raise one request counter, and the progress of media tasks is kept
 * per family and file under a mutex.
 */
#include "scan/inprocess_services.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "common/zelk-rpc-go/zrpccommands/zrpccommands.h"

namespace zelk::scantest {
namespace {

// The stand-in's poster of the generated films: a 64x96 JPEG.
constexpr const char* kPosterBase64 =
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgQEBMQExYWFhYWFhoYGhsbGxoaGhobGxsdHR0iIiIdHR0bGx0dIC"
    "AiIiUmJSMjIiMmJigoKDAwLi44ODpFRVP/xACaAAADAQEBAQAAAAAAAAAAAAAABwgGBQQCAQADAQEBAQEAAAAAAAAAAAAABggHBQQDARAAAgEC"
    "AgUICQUBAQAAAAAAAAECAwQhETHSQQUSFZJxkQYiQkOxwZNh8FQyI1LRFDPToVFTEQACAQMBBQYDCAMBAAAAAAAAAQIRBAMFMdIhQRKRUYFCBi"
    "JhUhOhlNEVFHHTVCPB8LH/wAARCABgAEADARIAAhIAAxIA/9oADAMBAAIRAxEAPwCfwAAAZh2Leyq3GTXdh+T/ANyWl+j3iodTBaZM/Fe2PzP/"
    "AEtr/wDPib+Ieq+obLSm8cm8udKv0YbVVNx65P2xT4V2zSafS0bI4Mrib0ZL494hG44dAs8a96nmdFVyk4pNbelQ6aJ9zcv3JRKQt/S+n4o/5F"
    "kzyaVXKTik1tcVjcWk+6TlTvHUSnyje/NXPtqmsTEW/wDlOnf0rT7vi3Tni19SfzS7WcYqzk6y+VtvY09UYCIPzbUf7t394y7x8hl+nD5Y9iE+"
    "aCVCm9mXR8ZFaGDYdcvsVKzjlSVEskU/GsemTfxbfxNbJlt/UmpYKVyRzJR6UssE+7i5R6ZuXxlJ1rx4mqOBb7wpV2ovuSeCTxT6JfrljgjUDi"
    "4L7Hmai/ZJ8nsf7P8AGhlxpmqelr3ToyywaucMV1SnBdM4pUq54226Vb4xcqRTcqDrA5wDoBOHZvs3+44Ly8h9rCVKjJfy/wDJzX/n+MfHpfd0"
    "0XCEacYxjFRjFKMYxSSilgkksEktCAAAWqSSSSySwSWw+hqSSVFwS5H6YHOcskpSlJylJuUpSbbk3xbbfFtvaz5i1AaQLrAWYDWBP4FigQAA1A"
    "LMBsAn8BagNIF1Aajs92nlTkra/qOUJP7dxOTbg34asni4N6JP6Nvd0IsawMAAv8AAAFmA1gT+AtQGkC6wFmA1gT+BYoEAANQCzAbAJ/AWoDSB"
    "dQCzAawMAAv8AAAFmA1gT+AtQGkC6wFmA1gT+BYoEAANQCzAbAJ/AWoDSBdQCzAawMAAv8n7d+wDOLnmBrl3zNqdzy0bkS/5mRGUVe8xMm9raS"
    "ySUsO1GwkhXm0nYoqBbBO1jyH0x2RuxPbw2mElj23Ioww605HVEz5jJkLJ8qPAbFZcjuHuo6CXyhc2xlEClZ7BSjZmZKeq+5mWm7xPLa76tqGX"
    "FCs+hR9c0LASc1hlybHDxb3RsELPqeHLsjk8VHeEUp7lu24EuCtzYa4rTJv0GWteqHa90bh2uNHuMuyWLxctw0kZlWvm/on1J+hnyc+1sVkVf1"
    "VpGlG1Oc4NV5e7Gk2ufS2jjEkqzx3y6oXlnj4JuOac8TVeXux9MmufS5Jd4lmcjv22Xgrc2GuO83230K5w0rPD4SnuErHZel535sfbLdNnMHdb"
    "rr18+GVNdLl6osnY3zD6qsce3Hc+Ecf8pQZnGDR7jFtli8HLcO6bJ7uqRm26lHrk31KJ2hEw6zG4SULS9dY9Sk4Y4Ra71KeVRe3hRnQPRp8bjJ"
    "TotLlpx6lJxjCLjwo1LJOEXWvCj4ribwdKnuytFYyp9ctU3B48l1CSdFL7PxOEYvg9WWOJccVz4Qx/yk+HDl2cu35lDnT/AKx0C1cSWatPt/5n"
    "xLKWs268mXsjvman/9k=";

// The task commands that step through 30, 60 and 100 per file, by family.
const std::map<std::string, std::string, std::less<>>& TaskFamilies() {
  // The family is half of the key under which Progress counts, so two of these commands on the
  // same file advance independently.
  static const std::map<std::string, std::string, std::less<>> families = {
      {"media.getMultiSubtitle", "subtitle"},
      {"media.transcodeSubtitle", "convert"},
      {"media.queryVideoThumbExtract", "thumb"},
      {"media.queryTranscodingTask", "transcode"},
  };
  return families;
}

// The members the stand-in adds to a command's answer beside the envelope.
nlohmann::json CommandDefaults(const std::string& command) {
  static const nlohmann::json defaults = {
      {"media.gpuInfo",
       {{"gpu", {{{"sequence", 1}, {"model", "Test GPU"}}}}, {"enable", true}, {"selectedSequence", 1}}},
      {"media.cpuInfo", {{"cpu", {{"allowDecoding", true}}}}},
      {"media.queryConfig", {{"config", {{"cacheDir", "/vol1/mediasrv"}}}}},
      {"media.getCacheDir", {{"cacheDir", "/tmp/mediasrv-cache"}}},
      {"media.version", {{"version", {{"major", 1}, {"minor", 2}, {"patch", 3}}}}},
  };
  auto it = defaults.find(command);
  // A command without an entry adds nothing and is still answered with the plain success envelope.
  return it == defaults.end() ? nlohmann::json::object() : *it;
}

// An id may arrive as text or as a whole number: 1000007 and "1000007" give the same result. Any
// other type gives an empty string, which matches no film.
std::string TextOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return {};
}

// The number of "<prefix>NNNNN<suffix>" (five digits), else 0.
int NumberIn(std::string_view text, std::string_view prefix, std::string_view suffix) {
  // The exact length is checked first, so the part between prefix and suffix is exactly five
  // characters: "g-00042" gives 42, "g-42" gives 0. "g-00000" also gives 0 and so counts as no
  // match.
  if (text.size() != prefix.size() + 5 + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
    return 0;
  }
  int number = 0;
  for (char c : text.substr(prefix.size(), 5)) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Wraps the data in the service's envelope with code 0. A film that is not found also goes out
// this way, as status 200 with an empty object for data.
zelkhttp::Response JsonAnswer(nlohmann::json data) {
  return {200, "application/json", nlohmann::json{{"code", 0}, {"msg", ""}, {"data", std::move(data)}}.dump()};
}

}  // namespace

// Shares ownership of the services, so a transport may outlive the pointer its creator held.
class InProcessServices::Wire final : public zelkhttp::Transport {
 public:
  explicit Wire(std::shared_ptr<InProcessServices> services) : services_(std::move(services)) {}
  Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request& request) override { return services_->Metadata(request); }

 private:
  const std::shared_ptr<InProcessServices> services_;
};

InProcessServices::InProcessServices(int generatedFilms)
    : generatedFilms_(generatedFilms), poster_(zrpccommands::DecodeBase64(kPosterBase64).value_or(std::string())) {
  // Parsing does not throw, so a file that is absent, broken or not an object ends in the one
  // exception below, which names the file.
  auto read = [](const char* name) {
    std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/standins/catalogue/" + name);
    auto value = nlohmann::json::parse(in, nullptr, false);
    if (!value.is_object()) throw std::runtime_error(std::string("cannot read the stand-ins' ") + name);
    return value;
  };
  const auto catalogue = read("metadata.json");
  lan_ = catalogue.value("lan", nlohmann::json::object());
  genres_ = catalogue.value("genres", nlohmann::json::array());
  fastProbe_ = read("fast-probe.json");
  // A failed decoding was turned into an empty string in the initializer list and is reported
  // here.
  if (poster_.empty()) throw std::runtime_error("cannot decode the poster");
}

// shared_from_this needs an object already held by a shared_ptr; on any other it throws
// std::bad_weak_ptr.
std::unique_ptr<zelkhttp::Transport> InProcessServices::MetadataWire() {
  return std::make_unique<Wire>(shared_from_this());
}

// One number gives all the names of a film: 7 stands for id "g-00007", tmdb id 1000007 and title
// "Bench Film 00007". An unknown source, a malformed id or a number out of range gives an empty
// object.
nlohmann::json InProcessServices::Movie(const std::string& source, const std::string& sourceId) const {
  int number = 0;
  if (source == "zelk_id") {
    number = NumberIn(sourceId, "g-", "");
  } else if (source == "tmdb_id" && !sourceId.empty() && sourceId.size() < 10 &&
             sourceId.find_first_not_of("0123456789") == std::string::npos && std::stol(sourceId) > 1000000) {
    // The checks above leave at most nine digits and nothing else, so stol cannot throw and the
    // result fits an int: "1000042" gives 42.
    number = static_cast<int>(std::stol(sourceId) - 1000000);
  }
  if (number < 1 || number > generatedFilms_) return nlohmann::json::object();
  char id[16];
  // Padded to the five digits NumberIn expects, so an id handed out here is recognised when it
  // comes back. The title reuses the digits by skipping "g-".
  std::snprintf(id, sizeof id, "g-%05d", number);
  const std::string title = "Bench Film " + std::string(id + 2);
  const std::int64_t tmdb = 1000000 + number;
  return {{"cleanData", {{"zelkId", id}, {"tmdbId", tmdb}, {"imdbId", ""}, {"pinYin", nlohmann::json::object()}}},
          {"movie",
           {{"zelk_id", id},
            {"language", "en-US"},
            {"adult", false},
            {"title", title},
            {"original_title", title},
            {"overview", ""},
            {"release_date", "2000-01-01"},
            {"runtime", 90},
            {"status", "Released"},
            {"vote_average", 5.0},
            {"vote_count", 1},
            {"tmdb_id", tmdb},
            {"imdb_id", ""},
            {"poster_path", "/pbench.jpg"},
            {"backdrop_path", nullptr},
            {"genres", {{{"id", 18}, {"name", "Drama"}}}},
            {"production_countries", nlohmann::json::array()}}}};
}

nlohmann::json InProcessServices::Identified(const std::string& fileName) const {
  // Only the last part of the path counts: "/a/Bench.Film.00042.mkv" gives 42 and leads to film
  // "g-00042".
  const int number = NumberIn(BaseName(fileName), "Bench.Film.", ".mkv");
  if (number == 0) return nlohmann::json::object();
  char id[16];
  std::snprintf(id, sizeof id, "g-%05d", number);
  return Movie("zelk_id", id);
}

// Picture and language routes are handled before the body is looked at, because everything after
// that check must be a POST with a JSON object.
zelkhttp::Response InProcessServices::Metadata(const zelkhttp::Request& request) {
  requests_.fetch_add(1);
  // "http://host/route?query": the route and the query.
  const auto hostEnd = request.url.find('/', request.url.find("://") + 3);
  std::string route = hostEnd == std::string::npos ? "/" : request.url.substr(hostEnd);
  std::string query;
  if (const auto q = route.find('?'); q != std::string::npos) {
    query = route.substr(q + 1);
    route.resize(q);
  }
  if (route.starts_with("/t/p/")) {
    // "/t/p/<size>/<path>": only the generated films' poster is known.
    const auto sizeEnd = route.find('/', 5);
    if (request.method == "GET" && generatedFilms_ > 0 && sizeEnd != std::string::npos &&
        route.substr(sizeEnd) == "/pbench.jpg") {
      return {200, "image/jpeg", poster_};
    }
    return {404, "text/plain", ""};
  }
  if (route.starts_with("/lan/")) {
    const std::string kind = route.substr(5);
    std::string language;
    // For "lan=en-US&x=1" the "&" is at 9, which leaves 5 characters: "en-US". Without an "&" the
    // count is huge and substr stops at the end of the query.
    if (query.starts_with("lan=")) language = query.substr(4, query.find('&') - 4);
    const auto tables = lan_.value(kind, nlohmann::json::object());
    // Falls back from the language asked for to the "*" table, and from there to an empty array.
    return JsonAnswer(tables.value(language, tables.value("*", nlohmann::json::array())));
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (request.method != "POST" || !body.is_object()) return {400, "application/json", ""};
  if (route == "/search/item") return JsonAnswer(Identified(body.value("fileName", "")));
  // Has to stand before the general "/detail/" test at the end, which would answer a film with an
  // empty object.
  if (route == "/detail/movie")
    return JsonAnswer(Movie(body.value("source", ""), TextOf(body.value("sourceId", nlohmann::json()))));
  if (route == "/genres") {
    std::string language = body.value("language", "");
    // Keeps the part before the dash, so "en-US" becomes "en"; without a dash the whole text
    // stays. The entries in genres_ must carry this short form in lower case to match.
    language = language.substr(0, language.find('-'));
    for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& g : genres_)
      if (g.value("language", "") == language) out.push_back(g);
    return JsonAnswer({{"genres", std::move(out)}});
  }
  if (route == "/search/multi") return JsonAnswer({{"list", nlohmann::json::array()}});
  if (route == "/search/byThirdPartyHash" || route.starts_with("/detail/")) return JsonAnswer(nlohmann::json::object());
  return {404, "text/plain", ""};
}

// Each call for a family and file moves one step on: 30, 60, then 100.
nlohmann::json InProcessServices::Progress(const std::string& family, const std::string& file) {
  static constexpr int kSteps[] = {30, 60, 100};
  std::size_t step = 0;
  {
    // Reading, raising and erasing the step are one unit under the lock, so two callers at once
    // get different steps.
    std::lock_guard lock(mu_);
    auto key = std::pair{family, file};
    step = steps_[key]++;
    // The third call finds step 2, and 2 + 1 reaches the number of steps, so the entry goes and a
    // later query for the file starts again at 30.
    if (step + 1 >= std::size(kSteps)) steps_.erase(key);
  }
  const int percent = kSteps[std::min(step, std::size(kSteps) - 1)];
  return {{"result", percent >= 100 ? "succ" : "percent"}, {"percent", percent}};
}

std::string InProcessServices::MediaCommand(const std::string& body) {
  requests_.fetch_add(1);
  const auto req = nlohmann::json::parse(body, nullptr, false);
  // A body that is not a JSON object gets plain text back, which a caller cannot parse as an
  // answer.
  if (!req.is_object()) return "not a command";
  const std::string command = req.value("req", "");
  nlohmann::json answer = {{"result", "succ"}, {"reqid", req.value("reqid", "")}, {"errno", 0}, {"errmsg", ""}};
  if (command == "media.query") {
    answer.update(fastProbe_);
  } else if (auto family = TaskFamilies().find(command); family != TaskFamilies().end()) {
    // update overwrites members of the same name, so the "succ" of the envelope becomes "percent"
    // until the task reaches 100.
    answer.update(Progress(family->second, req.value("file", "")));
  } else {
    answer.update(CommandDefaults(command));
  }
  return answer.dump();
}

}  // namespace zelk::scantest
