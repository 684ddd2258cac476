#pragma once

// The one name the program writes, "stage_1_1", in the working directory:
// fixed, with no way to choose another. Every line the save tells about
// the stage begins with it.
inline constexpr char stage_name[] = "stage_1_1";
