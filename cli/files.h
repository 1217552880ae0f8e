/*
 * files.h - the file-system helpers of vorp2: names and suffixes, safe
 * opening and creation, and the input's saved metadata.
 */
#ifndef VORP2_FILES_H
#define VORP2_FILES_H

#include <cstdio>

namespace vorp2 {

/* Compressed suffixes and, index for index, what replaces them when
 * decompressing; tried in this order. */
constexpr int SUFFIX_PAIRS = 4;
constexpr const char *zSuffix[SUFFIX_PAIRS] = {".vo2", ".vo", ".tvo2", ".tvo"};
constexpr const char *unzSuffix[SUFFIX_PAIRS] = {"", "", ".tar", ".tar"};

/* Refuses a word longer than MAX_NAME_LEN: ends the program. */
[[noreturn]] void nameTooLong(const char *name);
/* Copies a name into a NAME_BUFFER_LEN buffer; a name longer than
 * MAX_NAME_LEN ends the program. */
void copyFileName(char *to, const char *from);
/* Appends a suffix of at most 5 characters to a name held in such a buffer. */
void appendSuffix(char *name, const char *suffix);
bool hasSuffix(const char *s, const char *suffix);
bool mapSuffix(char *name, const char *oldSuffix, const char *newSuffix);

bool fileExists(const char *name);
bool nameTaken(const char *name);
bool notAStandardFile(const char *name);
int countHardLinks(const char *name);
bool isDirectory(const char *name);
/* True when name, links followed, is the open file f. */
bool isSameFile(const char *name, FILE *f);
/* True when out is a regular file and the open file in itself. */
bool writesToInput(FILE *in, FILE *out);

FILE *fopen_output_safely(const char *name, const char *mode);
FILE *openInputFile(const char *name, bool noFollow);

void saveInputFileMetaInfo(FILE *input);
bool savedInputIsRegular();
void applySavedTimeInfoToOutputFile(const char *dstName);
void applySavedFileAttrToOutputFile(int fd);

void syncFolderOf(const char *name);

const char *errnoText();

}  // namespace vorp2

#endif /* VORP2_FILES_H */
