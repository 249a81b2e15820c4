// nv_inifile_parser.h - the ini machinery under both ini back-ends: a streaming line parser, a
// writer that re-emits a parsed document keeping the look of every line, the identity record of
// an ini file, and the safe rewrite through a temporary file.
//
// The parser reads its input block by block through a reader callback (a file, or a buffer in
// memory for texts that are decoded before parsing) and hands one event per line to a handler.
// Nothing here caches anything: the handler decides what each line means. The writer is driven
// by the handler while the document is parsed; a rewrite sends its output to a temporary file in
// the ini file's directory that replaces the ini file by rename only when everything succeeded.
//
// Line rules: leading blanks (space, tab, 0x1A) are skipped; a line starting with ';' is a
// comment (there are no comments after a value); '[' opens a header whose name runs to the last
// ']' of the line, blanks kept; any other line with an '=' is a key line. The first line end
// met (LF, CR LF or a lone CR) is the document's line end. A line that begins with '[' but has
// no ']' or an empty name is not a header: it and the key lines after it, up to the next header,
// are delivered as other lines, so readers ignore them and a rewrite keeps them unchanged.
//
// Thread-safety: a parse, a writer and a rewrite belong to one thread; different documents may be
// handled by different threads at once. The reader and handler run on the parsing thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_file.h"
#include "nv_result.h"
#include "nv_time.h"

enum : int32_t {
    NV_INIFILE_EVENT_HEADER = 0,
    NV_INIFILE_EVENT_KEY = 1,
    NV_INIFILE_EVENT_OTHER = 2,
    NV_INIFILE_EVENT_END = 3,
};

// Parse flags.
enum : unsigned {
    NV_INIFILE_OTHER_LINES = 8,   // also deliver comments, blank and unrecognised lines
    NV_INIFILE_KEEP_QUOTES = 16,  // leave the quotes of a quoted value in the event
};

enum : size_t {
    NV_INIFILE_LEXER_BUFFER = 4096,  // working buffer of a parse
    NV_INIFILE_LEXER_TEXT = 4088,    // bytes of it that hold text (section name + pending line)
};

// One line as the handler sees it; every text points into the parser's buffer and is valid only
// during the call. Texts are not terminated: use the lengths.
struct NV_INIFILE_EVENT {
    const char* user;           // the text given to the parse (the file's path)
    const char* section;        // header: its name; key line: the section it is in; else empty
    size_t sectionLength;
    const char* key;            // key lines only, else empty
    size_t keyLength;
    const char* value;          // key lines only, else empty
    size_t valueLength;
    const char* line;           // the whole line without its line end
    size_t lineLength;
    const char* lineEnd;        // the document's line end
    size_t lineEndLength;
    int32_t kind;               // NV_INIFILE_EVENT_*
};

// Reader: fills up to room bytes at dst and sets *count. Returns 0 with data, NV_FINISHED at the
// end of the input (with its last bytes, if any), or an error that ends the parse.
typedef NV_RESULT (*NV_INIFILE_READER_FN)(void* context, size_t* count, void* dst, size_t room);
// Handler: 0 goes on, NV_FINISHED stops the parse early (the end event is still delivered), any
// other value ends the parse at once with that error and no end event.
typedef NV_RESULT (*NV_INIFILE_HANDLER_FN)(const NV_INIFILE_EVENT* event, void* context);

// Parses a whole document. Returns 0, the first error of the reader or handler, or NV_EILSEQ for
// a line that does not fit the working buffer.
NV_RESULT NV_InifileParse(NV_INIFILE_READER_FN reader, void* readerContext,
                          NV_INIFILE_HANDLER_FN handler, void* handlerContext, const char* user,
                          unsigned flags);

// Reader over a text in memory (the context is an NV_INIFILE_MEMORY_READER).
struct NV_INIFILE_MEMORY_READER {
    const char* data;
    size_t length;
    size_t position;
};
NV_RESULT NV_InifileReaderMemory(void* context, size_t* count, void* dst, size_t room);
// Parses length bytes of data (a document decoded in memory).
NV_RESULT NV_InifileParseBuffer(const void* data, size_t length, NV_INIFILE_HANDLER_FN handler,
                                void* handlerContext, const char* user, unsigned flags);

// ---------------------------------------------------------------------------------------------
// Writer

// A layout text: inline up to 16 bytes, else a heap block whose capacity is the length rounded
// up to a multiple of 8.
struct NV_INIFILE_TEXT {
    size_t length;
    char* data;
    size_t capacity;
    char local[16];
};

struct NV_INIFILE_WRITER;
struct NV_INIFILE_WRITER_HANDLERS {
    NV_RESULT (*end)(NV_INIFILE_WRITER* writer);
    NV_RESULT (*begin)(NV_INIFILE_WRITER* writer);
    NV_RESULT (*section)(NV_INIFILE_WRITER* writer, const char* name, size_t length);
    NV_RESULT (*keyValue)(NV_INIFILE_WRITER* writer, const char* key, size_t keyLength,
                          const char* value, size_t valueLength);
    NV_RESULT (*sectionLayout)(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);
    NV_RESULT (*keyLayout)(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);
    NV_RESULT (*lineEnd)(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);
    NV_RESULT (*comment)(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);
};

// Lives on its user's stack and must not be copied (short texts point into the record).
struct NV_INIFILE_WRITER {
    NV_INIFILE_WRITER_HANDLERS handlers;
    NV_FILE* output;             // null: the document is only read, writing does nothing
    NV_INIFILE_TEXT opening;     // "["
    NV_INIFILE_TEXT closing;     // "]"
    NV_INIFILE_TEXT indent;      // "  "
    NV_INIFILE_TEXT separator;   // "="
    NV_INIFILE_TEXT trailer;     // ""
    NV_INIFILE_TEXT lineEnd;     // "\r\n"
    char quote;                  // '"'
};

// Installs the eight handlers and the default layout. Output may be null.
void NV_InifileWriterInit(NV_INIFILE_WRITER* writer, NV_FILE* output);
// Back to the default layout; frees the heap blocks of long layout texts.
void NV_InifileWriterResetLayout(NV_INIFILE_WRITER* writer);
// Stores a copy of text in a layout slot; NV_ENOMEM leaves the slot as it was.
NV_RESULT NV_InifileWriterSetText(NV_INIFILE_TEXT* slot, const char* text, size_t length);

NV_RESULT NV_InifileWriterEnd(NV_INIFILE_WRITER* writer);
NV_RESULT NV_InifileWriterBegin(NV_INIFILE_WRITER* writer);
NV_RESULT NV_InifileWriterSection(NV_INIFILE_WRITER* writer, const char* name, size_t length);
NV_RESULT NV_InifileWriterKeyValue(NV_INIFILE_WRITER* writer, const char* key, size_t keyLength,
                                   const char* value, size_t valueLength);
NV_RESULT NV_InifileWriterSectionLayout(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);
NV_RESULT NV_InifileWriterKeyLayout(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);
NV_RESULT NV_InifileWriterLineEnd(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);
NV_RESULT NV_InifileWriterComment(NV_INIFILE_WRITER* writer, const NV_INIFILE_EVENT* event);

// What a caller may write into an ini file: NV_EINVAL for a section name holding ']', CR, LF or
// NUL, a key holding '=', CR, LF or NUL or whose first non-blank character is '[' or ';', and a
// value holding CR, LF or NUL (null key or value: not checked). Outside data reaches the writers
// (host table loads, terminal data) and must never add keys or sections of its own.
NV_RESULT NV_InifileCheckWrite(const char* section, const char* key, const char* value);

// ---------------------------------------------------------------------------------------------
// Identity and rewrite

// When an ini file was last seen: tells whether it changed from outside since. Times are UTC
// (no repeated local hour can make two different times look equal). The status-change time is
// never part of it: a rename changes it, and the rewrite's own rename must not look like an
// outside change.
struct NV_INIFILE_IDENTITY {
    NV_DATETIME creationTime;   // birth time where the file system records one, else zero
    NV_DATETIME lastWriteTime;  // to the nanosecond
    uint64_t size;                      // all ones for a file that does not exist
    uint64_t fileIndex;                 // inode number
    uint64_t device;                    // device of the file system holding it (with the index)
    int32_t hasFileIndex;
    int32_t state;                      // 0 none, 1 being loaded (cache), 2 valid
};

void NV_InifileIdentityAbsent(NV_INIFILE_IDENTITY* identity);
NV_RESULT NV_InifileIdentityOfFile(NV_INIFILE_IDENTITY* identity, NV_FILE* file);
// A path that does not exist gives the absent identity and 0; other errors leave state 0.
NV_RESULT NV_InifileIdentityOfPath(NV_INIFILE_IDENTITY* identity, const char* path,
                                   int withFileIndex);
// 1 when both describe the same file content: same device and index (when both carry them), same
// size, creation and last-write times; else 0.
int NV_InifileIdentityEqual(const NV_INIFILE_IDENTITY* a, const NV_INIFILE_IDENTITY* b);

// Reader over an open input file (context: the NV_FILE).
NV_RESULT NV_InifileReaderRead(void* context, size_t* count, void* dst, size_t room);

// Opens the path, parses it with handler(event, user data), closes it. Returns the open error
// (NV_ENOENT for a missing file), else the parse error, else the close error.
NV_RESULT NV_InifileScanFile(NV_INIFILE_HANDLER_FN handler, void* userData, const char* path,
                             unsigned flags);

typedef NV_RESULT (*NV_INIFILE_REWRITE_FN)(const NV_INIFILE_EVENT* event,
                                           NV_INIFILE_WRITER* writer, void* userData);

// Parses the path with flags OTHER_LINES | KEEP_QUOTES and a writer over output (or none).
// Without output the identity of the opened file is stored (identity may be null). A missing
// file is an empty document (only the end event) with the absent identity.
NV_RESULT NV_InifileParseFile(void* userData, NV_FILE* output,
                              NV_INIFILE_IDENTITY* identity, const char* path,
                              NV_INIFILE_REWRITE_FN handler);
// Re-emits the document through handler into a temporary file of the same directory, flushes
// it to the disk and renames it over path. On failure the temporary file is removed and path is
// untouched. identity (may be null) receives the identity of the new file.
NV_RESULT NV_InifileRewriteThroughTemp(void* userData, NV_INIFILE_IDENTITY* identity,
                                       const char* path, NV_INIFILE_REWRITE_FN handler);
// Looking up one value: the first key line of the section and key (names compared without case).
// The value goes to buffer (size > 0), cut to size - 1 bytes and terminated.
struct NV_INIFILE_VALUE_SEARCH {
    const char* section;
    size_t sectionLength;
    const char* key;
    size_t keyLength;
    char* buffer;
    size_t size;
    size_t valueLength;  // the whole value's length
    size_t delivered;    // bytes written to buffer, terminator not counted
    bool found;
};

// Handler for the parse functions with an NV_INIFILE_VALUE_SEARCH as context: stops the parse
// (NV_FINISHED) at the first match.
NV_RESULT NV_InifileFindValue(const NV_INIFILE_EVENT* event, void* context);

// With rewrite set: NV_InifileRewriteThroughTemp; else the file is only read.
NV_RESULT NV_InifileRewrite(NV_INIFILE_IDENTITY* identity, const char* path, int rewrite,
                            NV_INIFILE_REWRITE_FN handler, void* userData);
