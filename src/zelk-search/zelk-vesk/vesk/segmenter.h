// The word segmenter: settings, word dictionary and stop words in one record,
// with the dictionary-driven cut modes, the loaders and the token filters.
//
// Thread safety: loading (dictionary, stop words, settings) happens before the
// segmenter is shared; afterwards every cut, filter and lookup only reads it
// and may run on any number of threads. The HMM model is process-wide and
// swapped atomically (see hmm.h).
#pragma once

#include <cstdio>
#include <deque>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infra/errors/errors.h"
#include "zelk-search/zelk-vesk/hmm/hmm.h"
#include "zelk-search/zelk-vesk/vesk/dictionary.h"

namespace zelk::vesk {

// Texts and dictionary words are lower-cased before cutting; never switched off.
inline constexpr bool lowerCaseText = true;

// The result of a shortest-path segmentation; segments may point at the
// pseudo-entries it owns, so keep it alive while the segments are used.
struct Segmentation {
  std::vector<Segment> segments;
  std::deque<Token> pseudo;
};

struct AnalyzeToken {
  int Start = 0;
  int End = 0;
  int Position = 0;
  int Len = 0;
  std::string Type;
  std::string Text;
  double Freq = 0;
  std::string Pos;
};

struct SegPos {
  std::string Text;
  std::string Pos;
  friend bool operator==(const SegPos&, const SegPos&) = default;
};

// The compiled-in texts the embed loaders select by name. Tests hand in their own.
struct EmbeddedLists {
  std::string_view zhS;   // "zh_s"
  std::string_view zhT;   // "zh_t"
  std::string_view ja;    // "ja"
  std::string_view stop;  // the stop-word list
};
const EmbeddedLists& BuiltinLists();

struct Segmenter {
  // --- settings and data, in the order of the record ---
  std::shared_ptr<Dictionary> Dict;  // none until a loader or the caller creates it
  bool Load = false;
  std::string DictSep;
  std::string DictPath;
  bool NotLoadHMM = false;
  bool AlphaNum = false;
  bool Alpha = false;
  bool Num = false;
  bool LoadNoFreq = false;
  double MinTokenFreq = 0;
  std::string TextFreq;
  bool SkipLog = false;
  bool MoreLog = false;
  bool SkipPos = false;
  bool NotStop = false;
  std::optional<std::unordered_set<std::string>> StopWordMap;
  const EmbeddedLists* Lists = &BuiltinLists();  // not in the record; the embed source

  // --- dictionary (segmenter.cpp) ---
  void Init();
  Dictionary* GetDictionary() const { return Dict.get(); }
  FindResult Find(std::string_view word) const;
  Dictionary::ValueResult Value(std::string_view word) const;
  std::vector<std::string> SplitTextToWords(std::string_view text) const;
  Token ToToken(std::string_view word, double freq, std::string_view pos = {}) const;
  Status AddToken(std::string_view word, double freq, std::string_view pos = {});
  Status AddTokenForce(std::string_view word, double freq, std::string_view pos = {});
  Status ReAddToken(std::string_view word, double freq, std::string_view pos = {});
  Status RemoveToken(std::string_view word);
  void Empty() { Dict.reset(); }
  void CalcToken();
  Segmentation Segment(std::string_view text) const { return internalSegment(text, false); }
  Segmentation ModeSegment(std::string_view text, bool searchMode = false) const {
    return internalSegment(text, searchMode);
  }
  Segmentation internalSegment(std::string_view text, bool searchMode) const;

  // --- cut modes (dag.cpp, seg_utils.cpp) ---
  std::vector<std::string> Cut(std::string_view text, std::optional<bool> hmm = std::nullopt) const;
  std::vector<std::string> CutSearch(std::string_view text, std::optional<bool> hmm = std::nullopt) const;
  std::vector<std::string> CutAll(std::string_view text) const { return cutAll(text); }
  std::vector<std::string> CutDAG(std::string_view text, const hmm::Patterns& p = {}) const { return cutDAG(text, p); }
  std::vector<std::string> CutDAGNoHMM(std::string_view text) const { return cutDAGNoHMM(text); }
  std::vector<std::string> HMMCut(std::string_view text, const hmm::Patterns& p = {}) const {
    return hmm::Cut(text, p);
  }
  // Replaces the process-wide HMM model, then cuts.
  std::vector<std::string> HMMCutMod(std::string_view text, const std::vector<hmm::EmitTable>& tables) const;
  void LoadModel(const std::vector<hmm::EmitTable>& tables = {}) const { hmm::LoadModel(tables); }
  std::vector<std::string> Slice(std::string_view text, bool searchMode = false) const;
  std::string String(std::string_view text, bool searchMode = false) const;
  std::vector<SegPos> Pos(std::string_view text, bool searchMode = false) const;
  std::string PosStr(const std::vector<SegPos>& pairs, std::string_view sep = " ") const;
  double SuggestFreq(const std::vector<std::string>& words) const;
  std::vector<AnalyzeToken> Analyze(const std::vector<std::string>& words, std::optional<std::string_view> text,
                                    std::optional<bool> flag = std::nullopt) const;

  std::vector<std::string> cutDAG(std::string_view text, const hmm::Patterns& p = {}) const;
  std::vector<std::string> cutDAGNoHMM(std::string_view text) const;
  std::vector<std::string> cutAll(std::string_view text) const;
  std::vector<std::string> cutForSearch(std::string_view text, bool hmm) const;

  // --- loaders (dict_loader.cpp) ---
  Status LoadDictEmbed(std::optional<std::string_view> dict = std::nullopt);
  int loadZhST(std::string_view d, Status& err);
  Status LoadDictStr(std::string_view dict);
  Status LoadDictMap(const std::vector<std::map<std::string, std::string>>& maps);
  Status LoadDict(std::optional<std::string_view> files = std::nullopt);
  Status Read(const std::string& path);
  Status Reader(std::istream& in, std::string_view fileName);
  double Size(int size, std::string_view word, std::string_view freqText) const;
  std::vector<std::string> GetIdfPath(std::vector<std::string> paths = {}) const;
  std::string GetCurrentFilePath() const;
  std::string BaseDir() const;  // the data folder B of the default file locations

  // --- stop words (stop.cpp) ---
  Status LoadStop(std::optional<std::string_view> files = std::nullopt);
  Status LoadStopStr(std::string_view text);
  Status LoadStopEmbed(std::optional<std::string_view> arg = std::nullopt);
  void LoadStopArr(const std::vector<std::string>& words) { AddStopArr(words); }
  void AddStopArr(const std::vector<std::string>& words);
  void AddStop(std::string_view word);
  void RemoveStop(std::string_view word);
  void EmptyStop() { StopWordMap.reset(); }
  bool IsStop(std::string_view word) const;

  // --- token filters (trim.cpp) ---
  std::vector<std::string> Trim(const std::vector<std::string>& words) const;
  std::vector<std::string> TrimSymbol(const std::vector<std::string>& words) const;
  std::vector<std::string> TrimPunct(const std::vector<std::string>& words) const;
  std::vector<std::string> Stop(const std::vector<std::string>& words) const;
  std::vector<SegPos> TrimPos(const std::vector<SegPos>& pairs) const;
  // Also empties the text of every stop word in pairs (the caller's list).
  std::vector<SegPos> TrimPosPunct(std::vector<SegPos>& pairs) const;
  std::vector<std::string> CutStop(std::string_view text, std::optional<bool> hmm = std::nullopt) const;
  std::vector<std::string> CutTrim(std::string_view text, std::optional<bool> hmm = std::nullopt) const;
  std::vector<std::string> CutTrimHtml(std::string_view text, std::optional<bool> hmm = std::nullopt) const;
  std::string CutTrimHtmls(std::string_view text, std::optional<bool> hmm = std::nullopt) const;
  std::vector<std::string> CutUrl(std::string_view text, std::optional<bool> flag = std::nullopt) const;
  std::string CutUrls(std::string_view text, std::optional<bool> flag = std::nullopt) const;
  std::vector<SegPos> PosTrim(std::string_view text, bool searchMode, const std::vector<std::string>& tags) const;
  std::vector<std::string> PosTrimArr(std::string_view text, bool searchMode,
                                      const std::vector<std::string>& tags) const;
  std::string PosTrimStr(std::string_view text, bool searchMode, const std::vector<std::string>& tags) const;

  // Plain log line on standard error with the local date and time.
  void LogInfo(std::string_view line) const;
};

// --- package functions ---
std::vector<std::string> DictPaths(std::string_view base, std::string_view names);
struct ReadNResult {
  int size = 0;
  std::string word, freq, pos;
  bool eof = false;
};
ReadNResult ReadN(std::istream& in, std::string_view sep);
std::map<std::string, std::vector<int>> FindAllOccs(std::string_view data, const std::vector<std::string>& words);
std::string ToString(const std::vector<Segment>& segs, bool searchMode = false);
std::vector<std::string> ToSlice(const std::vector<Segment>& segs, bool searchMode = false);
std::vector<SegPos> ToPos(const std::vector<Segment>& segs, bool searchMode = false);
std::string CutStr(const std::vector<std::string>& words, std::string_view sep = " ");
std::string FilterSymbol(std::string_view text);
std::string FilterHtml(std::string_view text);
std::vector<std::string> SplitNum(std::string_view text);
std::string SplitNums(std::string_view text);
std::vector<SegPos> TrimWithPos(const std::vector<SegPos>& pairs, const std::vector<std::string>& tags);
bool IsJp(std::string_view text);
// Unicode simple lower-casing per code point; invalid bytes are kept as they are.
std::string ToLower(std::string_view text);

}  // namespace zelk::vesk
