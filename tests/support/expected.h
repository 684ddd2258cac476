#pragma once

// What the program must print, written out here on its own rather than taken
// from the program's constants, so that a changed byte there fails a test.

#include <string>

namespace expected {

inline const std::string separator = "\n-------------------------------------\n";
inline const std::string banner = separator +
                                  "ORVANE Stage Creator ---- V4\n"
                                  "Made by the ORVANE Stage Creator team\n"
                                  "V4 ----- Split files\n"
                                  "-------------------------------------\n\n";
inline const std::string menu =
    "Would you like to create a file or add optional values?\n"
    "('r' for required, 'o' for optional)\n\n"
    "Would you like to edit the file of an existing level? [EXPERIMENTAL]\n"
    "('e' to edit)\n\n"
    "View the changelog?\n"
    "('c' for changelog, SCROLL UP TO SEE)\n\n"
    " View the Announcements\n"
    "('a' for announcements, SCROLL UP TO SEE)\n\n"
    " Or exit?\n"
    "('x' to exit): ";
inline const std::string start = banner + menu;

// The required values dialogue.
inline const std::string create_failed = "Something went wrong...\n";
inline const std::string adding_header = "Adding first 3 lines...\n\n";
inline const std::string speed_prompt = "What would you like the track speed to be? (60-130): ";
inline const std::string speed_done = "\nAdding speed...\n\n";
inline const std::string track_prompt =
    "Would you like it to be inside the circle, outside it, or flat?\n"
    "(insert 'i' for inside, 'o' for outside, 'f' for flat stage, or 'r' for random): ";
inline const std::string track_done = "\nDefining Track Type...\n";
inline const std::string length_prompt =
    "\nHow long would you like the track to be (in points, 500-2700): ";
inline const std::string length_done = "\nDefining Track Length...\n\n";
inline const std::string obstacle_prompt =
    "What obstacle would you like?\n"
    "(insert 1 for cubes, 2 for beams, 3 for spikes, 4 for rollers, 5 bouncers, or 6 for all): ";
inline const std::string obstacle_done = "Adding obstacles...\n\n";
inline const std::string trail_prompt =
    "What score would you like to see the obstacle trails start? (20-80): ";
inline const std::string trail_done = "\nDefining obstacle trail scores...\n\n";
inline const std::string pass_prompt =
    "What score would you like to pass by the first obstacle(s)\n"
    "(30-90, make this value 10 more after the last value): ";
inline const std::string pass_done = "\nDefining obstacle pass scores...\n\n";
inline const std::string generator_prompt =
    "What level of the generator would you like to use? (4-15)\n"
    "(Recommended you keep this at 4 until this value is known): ";
inline const std::string generator_done = "\nDefining generator level...\n";
inline const std::string level_complete = "Level complete!\n\n";

// The whole required values dialogue when every answer is accepted at once.
inline const std::string required_dialogue =
    adding_header + speed_prompt + speed_done + track_prompt + track_done + length_prompt +
    length_done + obstacle_prompt + obstacle_done + trail_prompt + trail_done + pass_prompt +
    pass_done + generator_prompt + generator_done + level_complete;

// The optional values dialogue.
inline const std::string append_failed = "File not found...\n";
inline const std::string bonus_prompt = "Would you like to add bonuses (shields, bombs) (y/n)?: ";
inline const std::string bonus_kind_prompt =
    "Would you like to add shields, or both?\n('s for shields-only, 'b' for both): ";
inline const std::string bonus_start_prompt =
    "What score would you want the bonuses to initialize? (20-80): ";
inline const std::string bonus_start_done = "Defining bonus initialization...\n";
inline const std::string bonus_appear_prompt =
    "What score would you want the bonuses to first appear?\n"
    "(30-90,  make this value 10 more after the last value): ";
inline const std::string bonus_appear_done = "Defining bonus appearence...\n";
inline const std::string zone_prompt = "Would you like to add zones? (y/n): ";
inline const std::string zone_kind_prompt =
    "What zone would you like to add?\n '1' for gravity field\n'2' for nebula zone\n"
    "'3' for hueshift\n'4' for plasma zone\n'5' for blackout: ";
inline const std::string zone_kind_done = "Defining zones...\n";
inline const std::string zone_start_prompt =
    "What scorewould you like the zone to start? (500-2000): ";
inline const std::string zone_start_done = "Defining zone scores...\n";
inline const std::string unfinished = "UNFINISHED AREA";

// The speed edit.
inline const std::string edit_prompt =
    "What value would you like to edit?\n(1 for speed, 0 to go back to main menu)\n";
inline const std::string edit_done = "Re-adding beginning values and Changing speed...\n";

// The information screens.
inline const std::string changelog = separator + "V4 ----- Split Files\n" + separator +
                                     "V3 ----- Added Zones, Added Changelog, Added Edit File "
                                     "Feature, but still experimental,\nAdded Announcements\n" +
                                     separator +
                                     "V2 ----- Code Fix, added random/all selections, added all "
                                     "bonuses\n" +
                                     separator + "V1 ----- Initial Version\n" + separator;
inline const std::string second_announcement =
    "Generators may be implemented in a seperate program until I figure out #2\n\n";

// Standard error when a stage file cannot be opened, or not saved.
inline const std::string refused_directory = "stage_1_1: cannot open: Is a directory\n";
inline const std::string refused_device = "stage_1_1: cannot open: Not a regular file\n";
inline const std::string not_saved = "stage_1_1 was not saved and is unchanged: ";
inline const std::string not_durable = "stage_1_1 was saved, but may not survive a power cut: ";
inline const std::string part_saved = "stage_1_1 was not saved, and may hold part of it: ";
inline const std::string cannot_open = "stage_1_1: cannot open: ";

// Standard error when input ends inside a dialogue, over a stage and where
// there was none (nothing there, or a link to nothing).
inline const std::string input_ended =
    "Input ended before the dialogue was finished; stage_1_1 was left unchanged.\n";
inline const std::string input_ended_no_stage =
    "Input ended before the dialogue was finished; stage_1_1 was not created.\n";

// Standard error when a signal ends the program inside a dialogue, over a
// stage and where there was none.
inline const std::string interrupted =
    "Interrupted before the dialogue was finished; stage_1_1 was left unchanged.\n";
inline const std::string interrupted_no_stage =
    "Interrupted before the dialogue was finished; stage_1_1 was not created.\n";

// What a signal's note says when it came while the save waited for another
// program that holds the stage (a lock on it, or the stage open), and for
// another save of this program; and when it came right after a save.
inline const std::string interrupted_waiting =
    "Interrupted while waiting for another program to let go of stage_1_1; stage_1_1 was not "
    "saved and is unchanged.\n";
inline const std::string interrupted_waiting_for_save =
    "Interrupted while waiting for another save of this program to end; stage_1_1 was not saved "
    "and is unchanged.\n";
inline const std::string interrupted_after_save = "Interrupted after stage_1_1 was saved.\n";

// The six-line stage of answers 100, 'i', 1500, 1, 20, 30, 4.
inline const std::string six_lines =
    "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: cubes, 20-30, 4\n";
inline const std::string six_line_answers = "r\n100\ni\n1500\n1\n20\n30\n4\n";
inline const std::string required_session = six_line_answers + "x\n";

// Standard output of the required values dialogue until its last answer is
// taken: what it says after that answer stays in the output's buffer while
// the save runs.
inline const std::string required_until_last =
    start + required_dialogue.substr(
                0, required_dialogue.size() - generator_done.size() - level_complete.size());

// Shields added at 20 and 30, and the line they add to a stage.
inline const std::string bonus_session = "o\ny\ns\n20\n30\nx\n";
inline const std::string bonuses = "\nbonuses: shields, 20-30, 1-1\n";
// Standard output of the optional values dialogue until its last answer, on
// the bonus path and on the zone path.
inline const std::string bonuses_until_last = start + bonus_prompt + bonus_kind_prompt +
                                              bonus_start_prompt + bonus_start_done +
                                              bonus_appear_prompt;
inline const std::string zone_until_last =
    start + bonus_prompt + zone_prompt + zone_kind_prompt + zone_kind_done + zone_start_prompt;

// A stage to save over, longer than six_lines: a rewrite in place must also
// cut it.
inline const std::string long_stage =
    "# orvane\n# stage 1-1\n\nspeed: 130\ntrack: out:2700\nobstacles: all, 80-90, 15\n"
    "\nbonuses: shields, 40-50, 1-1\n";

}  // namespace expected
