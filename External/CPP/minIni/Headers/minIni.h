// INI text files read and written straight on disk, one call at a time: no state
// survives a call, every call rescans the file with one fixed 512-byte buffer.
// Used for the server's small configuration files ("login.ini", "variables.ini",
// "admins.ini", "banned_clients.ini"). A write goes through a temporary copy that
// replaces the file in one rename, so a crash leaves either the old or the new file.
#pragma once

// How save_strncpy copies a string into a bounded buffer.
enum quote_option
{
  QUOTE_NONE = 0,    // plain copy
  QUOTE_ENQUOTE = 1, // in double quotes, inner quotes escaped with a backslash
  QUOTE_DEQUOTE = 2  // a backslash-quote pair or a doubled quote becomes one quote
};

// Value of Key in Section (null or "" = the lines before the first header), or
// DefValue when the file or key is missing. Returns the length copied into Buffer.
int ini_gets(const char* Section, const char* Key, const char* DefValue, char* Buffer, int BufferSize,
             const char* Filename);
// Decimal, or hexadecimal when the value's second character is 'x' or 'X'.
long ini_getl(const char* Section, const char* Key, long DefValue, const char* Filename);
float ini_getf(const char* Section, const char* Key, float DefValue, const char* Filename);
// First character only: 0/F/N give 0, 1/T/Y give 1 (any case), anything else DefValue.
int ini_getbool(const char* Section, const char* Key, int DefValue, const char* Filename);
// Name of the idx-th section header / key of Section (from 0); 0 and "" when absent.
int ini_getsection(int idx, char* Buffer, int BufferSize, const char* Filename);
int ini_getkey(const char* Section, int idx, char* Buffer, int BufferSize, const char* Filename);

typedef int (*INI_CALLBACK)(const char* Section, const char* Key, const char* Value, const void* UserData);
// Calls Callback for every key line in file order until it returns 0. Returns 0
// when Callback is null or the file cannot be opened, 1 otherwise.
int ini_browse(INI_CALLBACK Callback, void* UserData, const char* Filename);

// Sets Key to Value; a null Value deletes the key, a null Key the whole section.
// Returns 1 on completion, 0 when the file could not be rewritten (it is then
// left exactly as it was).
int ini_puts(const char* Section, const char* Key, const char* Value, const char* Filename);
int ini_putl(const char* Section, const char* Key, long Value, const char* Filename);
int ini_putf(const char* Section, const char* Key, float Value, const char* Filename);

// Bounded copy into dest (always NUL-terminated when maxlen > 0).
char* save_strncpy(char* dest, const char* source, int maxlen, quote_option option);
