/* What is suspicious about a capture, in words: the checks made when it
 * opens and on the first block read, whose texts the Reader hands on as
 * warnings. A check never fails an open; it only says what looks wrong. */
#ifndef KS_READER_CHECKS_H
#define KS_READER_CHECKS_H

#include <cstdint>
#include <string>

struct ks_iqfile;

namespace ks {

/* Adds a warning; running out of memory loses it, nothing else. */
void warn(ks_iqfile &r, const std::string &text) noexcept;

/* Texts as the package's command prints them: 1,234; "2.4 MHz"; a JSON
 * string with its quotes (non-ASCII as \u escapes). */
std::string grouped(uint64_t n);
std::string plural(uint64_t n, const char *word);
std::string eng(double value, const char *unit);
std::string json_string(const std::string &text);

/* The checks every capture gets once open: a file that holds fewer samples
 * than it declares, bytes after the last whole sample, numbers as text
 * read as raw samples, a negative sample rate. */
void check_opened(ks_iqfile &r);

/* Whether a raw capture is text of numbers (whose first line, shortened,
 * is then kept in r.numbers_text); looked at once. */
bool numbers_as_text(ks_iqfile &r);

/* The first block decoded (n samples at `samples`, 2 floats each, at any
 * alignment): values
 * that are not finite or far above full scale are what another sample
 * type's bits look like. Runs once per handle. */
void check_first_block(ks_iqfile &r, const void *samples, uint64_t n);

}  // namespace ks

#endif
