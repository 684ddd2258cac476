#pragma once

// How a save ended. Only `saved`, `saved_leaving_temporary` and
// `not_durable` changed the file.
enum class save_result {
  saved,                    // the new stage is in place and on stable storage
  unchanged,                // nothing was changed: the file is as it was, or still missing
  not_durable,              // the new stage is in place, but a power cut may still lose it
  damaged,                  // an addition or a rewrite in place failed, and the old stage
                            // could not be put back
  saved_leaving_temporary,  // saved, but a temporary could not be removed
};

// Whether the stage now holds what the save was to put in it.
constexpr bool changed_stage(save_result r) {
  return r == save_result::saved || r == save_result::not_durable ||
         r == save_result::saved_leaving_temporary;
}
