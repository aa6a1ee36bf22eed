// Kinds of background tasks; each names its task manager.
#pragma once

#include <cstdint>

#include "internal/model/text_enum.h"

namespace zelk::tasktype {

struct TaskTypeTag {};
class TaskType : public model::TextEnum<TaskTypeTag> {
 public:
  using TextEnum::TextEnum;
  // Smaller runs first in task listings; unknown kinds come last.
  std::int64_t Priority() const {
    if (Name() == "TaskItemScrap") return 1;
    if (Name() == "TaskFileExistCheck") return 2;
    if (Name() == "TaskRemoveUseless") return 3;
    if (Name() == "TaskProgressThumb") return 4;
    if (Name() == "TaskSubtitleExtra") return 5;
    return 99;
  }
};

inline const TaskType TaskItemScrap{"TaskItemScrap"};
inline const TaskType TaskFileExistCheck{"TaskFileExistCheck"};
inline const TaskType TaskRemoveUseless{"TaskRemoveUseless"};
inline const TaskType TaskProgressThumb{"TaskProgressThumb"};
inline const TaskType TaskSubtitleExtra{"TaskSubtitleExtra"};
inline const TaskType TaskGlobalScan{"TaskGlobalScan"};
inline const TaskType TaskRescrap{"TaskRescrap"};
inline const TaskType TaskThumb{"TaskThumb"};

}  // namespace zelk::tasktype
