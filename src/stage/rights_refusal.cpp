#include "stage/rights_refusal.h"

#include <cstdio>
#include <vector>

#include "stage/access_list.h"

namespace {

// The bits of a mode, or of an access list's entry.
constexpr unsigned may_read = 04, may_write = 02, may_search = 01;
constexpr unsigned all_bits = 07;

// How the words begin, after the system's reason.
constexpr const char* words_start = ": ";
// What would help, after what is missing.
constexpr const char* owner_can = "; its owner can run ";
// Where the system keeps only an access list (Windows).
constexpr const char* read_only_attribute =
    "it is read-only (its read-only attribute is set); its owner can run attrib -r ";
constexpr const char* windows_access_list = "its access list does not let you ";
// The host's word for a user without an account, before the number.
constexpr const char* user_word = "user";

unsigned bits_needed(disk::use how) {
  switch (how) {
    case disk::use::read: return may_read;
    case disk::use::write: return may_write;
    case disk::use::read_and_write: return may_read | may_write;
    case disk::use::make_names: return may_write | may_search;
  }
  return 0;
}

// "rw", as chmod and setfacl take bits.
std::string letters(unsigned bits) {
  std::string text;
  if ((bits & may_read) != 0) text += 'r';
  if ((bits & may_write) != 0) text += 'w';
  if ((bits & may_search) != 0) text += 'x';
  return text;
}

// "r-x", as getfacl shows an entry's bits.
std::string entry_bits(unsigned bits) {
  return std::string((bits & may_read) != 0 ? "r" : "-") + ((bits & may_write) != 0 ? "w" : "-") +
         ((bits & may_search) != 0 ? "x" : "-");
}

// What the rights keep this user from, said of the file: "write" it, say.
std::string use_words(unsigned lacking, disk::use how) {
  if (how == disk::use::make_names) return "make files in";
  if (lacking == (may_read | may_write)) return "read or write";
  return (lacking & may_read) != 0 ? "read" : "write";
}

// `path` as a shell word, quoted where it holds more than letters, digits
// and . _ - /.
std::string shell_word(const std::string& path) {
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-' || c == '/';
    if (!plain) return "'" + path + "'";
  }
  return path;
}

// A user as an access list's entry names them: the account's name, or the
// number where there is no account (the host's "user 1001").
std::string entry_name(host& h, long long user) {
  const std::string said = h.name_of_user(user);
  return said == std::string(user_word) + " " + std::to_string(user) ? std::to_string(user) : said;
}

// The entries of the access list of the file at `path`: none where it has
// none beyond its mode, or where this user may not open it to read it.
std::vector<access_entry> access_list_of(disk& d, const std::string& path) {
  std::vector<access_entry> entries;
  disk::handle file = 0;
  std::string bytes;
  std::string ignored;
  if (d.open(path, disk::access::read, &file, &ignored) != disk::opened::done) return entries;
  if (d.read_attribute(file, d.can().access_list, &bytes, &ignored) == disk::attribute::found)
    parse_access_list(bytes, &entries);
  d.close(file, &ignored);
  return entries;
}

// Which of a file's rights apply to this user, as the system picks them
// (acl(5)): its owner's; an access list's entry for this user; those of
// its group and the named groups this user is in; or everyone else's.
struct standing {
  enum class as { owner, user_entry, group, other } who = as::other;
  unsigned granted = 0;  // what they give, the mask taken into account
  bool listed = false;   // through the access list's entries
  // The entry that falls short, as getfacl and setfacl write it
  // ("user:bob:r--", "u:bob"), its own bits, and whether the mask took
  // away what it has.
  std::string entry;
  std::string for_setfacl;  // the entry without its bits, as setfacl -m takes it ("u:bob")
  unsigned entry_own = 0;
  bool masked = false;
  unsigned mask = all_bits;  // the access list's mask, which bounds its entries
};

void take_entry(standing* s, const std::string& entry, const std::string& for_setfacl, unsigned own,
                unsigned mask, unsigned need) {
  s->entry = entry + ":" + entry_bits(own);
  s->for_setfacl = for_setfacl;
  s->entry_own = own;
  s->granted = own & mask;
  s->masked = (own & need) == need;
  s->mask = mask;
}

// The group class of an access list: granted where one entry that matches
// this user's groups has all that is needed, the mask taken into account;
// otherwise the entry named is one that has it before the mask, or the
// first that matches.
bool group_standing(disk& d, host& h, const disk::facts& f, const std::vector<access_entry>& list,
                    unsigned mask, unsigned need, standing* s) {
  bool matched = false;
  for (const access_entry& e : list) {
    const bool owning = e.tag == entry_tag::group && d.in_group(f.group);
    const bool named = e.tag == entry_tag::named_group && d.in_group(e.id);
    if (!owning && !named) continue;
    const unsigned own = e.bits & all_bits;
    if (matched && (s->masked || (own & need) != need)) continue;
    const std::string name = owning ? "" : h.name_of_group(e.id);
    take_entry(s, "group:" + name, "g:" + name, own, mask, need);
    if ((s->granted & need) == need) return true;
    matched = true;
  }
  return matched;
}

standing standing_of(disk& d, host& h, const disk::facts& f, const std::vector<access_entry>& list,
                     unsigned need) {
  standing s;
  const long long me = d.user();
  s.listed = !list.empty();
  if (f.owner == me) {
    s.who = standing::as::owner;
    s.granted = (f.mode >> 6) & all_bits;
    return s;
  }
  unsigned mask = all_bits;
  for (const access_entry& e : list)
    if (e.tag == entry_tag::mask) mask = e.bits & all_bits;
  for (const access_entry& e : list) {
    if (e.tag != entry_tag::user || static_cast<long long>(e.id) != me) continue;
    const std::string name = entry_name(h, me);
    s.who = standing::as::user_entry;
    take_entry(&s, "user:" + name, "u:" + name, e.bits & all_bits, mask, need);
    return s;
  }
  if (s.listed ? group_standing(d, h, f, list, mask, need, &s) : d.in_group(f.group)) {
    s.who = standing::as::group;
    if (!s.listed) s.granted = (f.mode >> 3) & all_bits;
    return s;
  }
  s.who = standing::as::other;
  s.granted = f.mode & all_bits;
  return s;
}

std::string mode_words(unsigned mode) {
  char text[24];
  std::snprintf(text, sizeof text, "(mode %04o)", mode & 07777u);
  return text;
}

// "it is alice's (mode 0644)", or with its group, "it is alice's, group
// team's (mode 0664)".
std::string whose(disk& d, host& h, const disk::facts& f, bool with_group) {
  std::string text =
      f.owner == d.user() ? "it is yours" : "it is " + h.name_of_user(f.owner) + "'s";
  if (with_group) text += ", group " + h.name_of_group(f.group) + "'s";
  return text + " " + mode_words(f.mode);
}

// This user is none of the file's owner, its group, or anyone its access
// list names: everyone else's rights apply.
std::string other_words(disk& d, host& h, const disk::facts& f, const standing& s, unsigned need,
                        const std::string& use, const std::string& path) {
  std::string text = whose(d, h, f, true);
  if (s.listed) {
    const std::string me = entry_name(h, d.user());
    return text + ", and neither you nor a group of yours has an entry in its access list" +
           owner_can + "setfacl -m u:" + me + ":" + letters(need | s.granted) + " " + path;
  }
  const std::string group = "group " + h.name_of_group(f.group);
  const unsigned group_lacks = need & ~((f.mode >> 3) & all_bits);
  text += ", and you are not in its group";
  if (group_lacks == 0)
    return text + "; an administrator can add you to " + group +
           ", which you then have from your next login";
  return text + ", which may not " + use + " it either" + owner_can + "chmod g+" +
         letters(group_lacks) + " " + path + ", and an administrator add you to " + group;
}

// The words where the system keeps permission bits.
std::string posix_words(disk& d, host& h, const disk::facts& f, unsigned need, disk::use how,
                        const std::string& path) {
  const standing s = standing_of(d, h, f, access_list_of(d, path), need);
  const unsigned lacking = need & ~s.granted;
  if (lacking == 0) return "";
  const std::string use = use_words(lacking, how);
  const std::string may_not = " may not " + use + " it";
  switch (s.who) {
    case standing::as::owner:
      return whose(d, h, f, false) + " and its owner" + may_not + "; you can run chmod u+" +
             letters(lacking) + " " + path;
    case standing::as::other: return other_words(d, h, f, s, need, use, path);
    case standing::as::user_entry:
    case standing::as::group: break;
  }
  if (!s.listed)
    return whose(d, h, f, false) + " and its group" + may_not + owner_can + "chmod g+" +
           letters(lacking) + " " + path;
  if (s.masked)
    return whose(d, h, f, false) + ", and its access list's mask::" + entry_bits(s.mask) +
           " keeps its entry " + s.entry + " from letting you " + use + " it" + owner_can +
           "setfacl -m m::" + letters(s.mask | need) + " " + path;
  return whose(d, h, f, false) + ", and its access list's entry " + s.entry + may_not + owner_can +
         "setfacl -m " + s.for_setfacl + ":" + letters(s.entry_own | need) + " " + path;
}

// The words where the system keeps only an access list (Windows), which the
// disk reads as a mode of its owner's bits alone: no read-only attribute
// keeps anyone from making files in a folder.
std::string access_list_words(const disk::facts& f, unsigned need, disk::use how,
                              const std::string& path) {
  if (how != disk::use::make_names && (need & may_write) != 0 && (f.mode & 0200u) == 0)
    return read_only_attribute + path;
  const char* grant = need == may_read ? "R" : "M";
  return windows_access_list + use_words(need, how) + " it" + owner_can + "icacls " + path +
         " /grant %USERNAME%:" + grant;
}

}  // namespace

std::string rights_lacking(disk& d, host& h, const std::string& path, disk::use how) {
  disk::facts f;
  std::string ignored;
  if (!d.look(path, &f, &ignored)) return "";
  const bool fits = f.what == disk::kind::regular ||
                    (f.what == disk::kind::directory && how == disk::use::make_names);
  if (!fits) return "";
  const unsigned need = bits_needed(how);
  const std::string word = shell_word(path);
  if (!d.can().permission_bits) return words_start + access_list_words(f, need, how, word);
  // Root is never refused for its rights.
  if (d.user() == 0) return "";
  const std::string words = posix_words(d, h, f, need, how, word);
  return words.empty() ? words : words_start + words;
}
