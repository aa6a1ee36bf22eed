#pragma once

#include "internal/model/text_enum.h"

namespace zelk::jobtype {

// Crew jobs as the metadata service names them, and "Actor" for cast members.
struct JobTypeTag {};
using JobType = model::TextEnum<JobTypeTag>;

inline const JobType Actor{"Actor"};
inline const JobType Director{"Director"};

}  // namespace zelk::jobtype
