// Kinds of catalogue nodes.
#pragma once

#include "internal/model/text_enum.h"

namespace zelk::itemtype {

struct ItemTypeTag {};
class ItemType : public model::TextEnum<ItemTypeTag> {
 public:
  using TextEnum::TextEnum;
  // A node that stands for media files itself.
  bool IsSingle() const { return Name() == "Episode" || Name() == "Movie" || Name() == "Video"; }
  // A container of single items.
  bool IsOneLayer() const { return Name() == "Directory" || Name() == "Season"; }
  // A container of containers.
  bool IsTwoLayer() const { return Name() == "TV"; }
};

inline const ItemType MediaDB{"MediaDB"};
inline const ItemType Directory{"Directory"};
inline const ItemType Movie{"Movie"};
inline const ItemType TV{"TV"};
inline const ItemType Season{"Season"};
inline const ItemType Episode{"Episode"};
inline const ItemType Video{"Video"};
inline const ItemType Person{"Person"};

}  // namespace zelk::itemtype
