// The compiled-in word lists and stop list. This system never loads them (its
// index tokenizer keeps the dictionary empty), so they are small lists of our
// own in the documented formats rather than full-size dictionaries.
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

constexpr std::string_view kZhS =
    "权力 2000 n\n"
    "游戏 5000 n\n"
    "中华人民共和国 800 ns\n"
    "人民 3000 n\n"
    "北京 4000 ns\n"
    "天安门 900 ns\n"
    "电影 6000 n\n"
    "电视剧 1200 n\n"
    "纪录片 600 n\n"
    "动画 1500 n\n"
    "第一季 100 m\n"
    "复仇者 300 n\n"
    "联盟 700 n\n"
    "流浪 500 v\n"
    "地球 1800 n\n";

constexpr std::string_view kZhT =
    "權力 2000 n\n"
    "遊戲 5000 n\n"
    "電影 6000 n\n"
    "電視劇 1200 n\n"
    "紀錄片 600 n\n"
    "動畫 1500 n\n"
    "地球 1700 n\n";

constexpr std::string_view kJa =
    "映画 3000 名詞\n"
    "アニメ 2500 名詞\n"
    "ドラマ 2000 名詞\n"
    "シーズン 800 名詞\n";

constexpr std::string_view kStop =
    ",\n.\n!\n?\n:\n;\n\"\n'\n(\n)\n[\n]\n-\n_\n/\n&\n"
    "，\n。\n！\n？\n：\n；\n、\n“\n”\n《\n》\n（\n）\n"
    "的\n了\n和\n是\n在\n也\n就\n都\n与\n及\n之\n";

}  // namespace

const EmbeddedLists& BuiltinLists() {
  static const EmbeddedLists lists{kZhS, kZhT, kJa, kStop};
  return lists;
}

}  // namespace zelk::vesk
