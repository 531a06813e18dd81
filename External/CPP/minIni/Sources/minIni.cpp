#include "External/CPP/minIni/Headers/minIni.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
  // Lines are read in pieces of at most 511 bytes; a longer line reads as several.
  constexpr int INI_BUFFERSIZE_ = 512;
  // Longest file name we make a temporary name for.
  constexpr size_t INI_MAXPATH_ = 4096;

  // Every byte that is at most 32 as a signed byte is whitespace, so bytes
  // 128-255 (UTF-8 sequences) at the edges of names and values are trimmed too.
  inline bool IsIniSpace_(char c) { return c != '\0' && static_cast<signed char>(c) <= 32; }

  char* SkipLeading_(char* s)
  {
    while (IsIniSpace_(*s))
      ++s;
    return s;
  }

  char* SkipTrailing_(char* end, const char* begin)
  {
    while (end > begin && IsIniSpace_(end[-1]))
      --end;
    return end;
  }

  char* StripTrailing_(char* s)
  {
    *SkipTrailing_(s + strlen(s), s) = '\0';
    return s;
  }

  inline char LowerAscii_(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

  // Same length and equal without regard to ASCII case.
  bool EqualNoCase_(const char* a, size_t aLen, const char* b)
  {
    if (strlen(b) != aLen)
      return false;
    for (size_t i = 0; i < aLen; ++i)
      if (LowerAscii_(a[i]) != LowerAscii_(b[i]))
        return false;
    return true;
  }

  // Reads one piece of a line (up to and including '\n', at most size-1 bytes).
  // Returns its byte count, -1 at the end of the file. The count, not strlen,
  // is what copies use, so a NUL byte inside a line is copied too.
  int ReadLine_(char* buf, int size, FILE* fp)
  {
    int n = 0;
    while (n < size - 1)
    {
      const int c = getc(fp);
      if (c == EOF)
        break;
      buf[n++] = static_cast<char>(c);
      if (c == '\n')
        break;
    }
    buf[n] = '\0';
    return n == 0 ? -1 : n;
  }

  // '=' separates key and value; ':' does when the line has no '='.
  char* FindSeparator_(char* s)
  {
    char* ep = strchr(s, '=');
    return ep != nullptr ? ep : strchr(s, ':');
  }

  // Cuts the value after a separator: leading blanks, an inline comment outside
  // quotes and trailing blanks go; outer quotes go too, and then the value must be
  // de-quoted when copied (told through outQuotes).
  char* CleanValue_(char* s, quote_option* outQuotes)
  {
    s = SkipLeading_(s);
    bool inQuotes = false;
    char* ep = s;
    for (; *ep != '\0'; ++ep)
    {
      if (*ep == '"')
      {
        if (ep[1] == '"')
          ++ep; // doubled quote, kept whole
        else
          inQuotes = !inQuotes;
      }
      else if (*ep == '\\' && ep[1] == '"')
        ++ep; // escaped quote, kept whole
      else if (!inQuotes && (*ep == ';' || *ep == '#'))
        break;
    }
    *ep = '\0';
    StripTrailing_(s);
    *outQuotes = QUOTE_NONE;
    const size_t len = strlen(s);
    if (len >= 2 && s[0] == '"' && s[len - 1] == '"')
    {
      s[len - 1] = '\0';
      ++s;
      *outQuotes = QUOTE_DEQUOTE;
    }
    return s;
  }

  // Is this line a header of the given name? (exact length, ASCII case ignored)
  bool IsHeaderOf_(char* line, const char* name)
  {
    char* sp = SkipLeading_(line);
    if (*sp != '[')
      return false;
    char* ep = strchr(sp, ']');
    return ep != nullptr && EqualNoCase_(sp + 1, static_cast<size_t>(ep - sp - 1), name);
  }

  // The one search behind every getter: a named section (or the idxSection-th
  // header), then a named key (or the idxKey-th key) in it.
  bool GetKeyString_(FILE* fp, const char* Section, const char* Key, int idxSection, int idxKey, char* Buffer,
                     int BufferSize)
  {
    char line[INI_BUFFERSIZE_];
    const char* section = Section != nullptr ? Section : "";
    if (*section != '\0' || idxSection >= 0)
    {
      int idx = -1;
      for (;;)
      {
        if (ReadLine_(line, INI_BUFFERSIZE_, fp) < 0)
          return false;
        char* sp = SkipLeading_(line);
        char* ep = *sp == '[' ? strchr(sp, ']') : nullptr;
        if (ep == nullptr)
          continue;
        // A header of the searched name ends the count, so "[]" ends an enumeration.
        if (EqualNoCase_(sp + 1, static_cast<size_t>(ep - sp - 1), section))
          break;
        if (idxSection >= 0 && ++idx == idxSection)
        {
          *ep = '\0';
          save_strncpy(Buffer, sp + 1, BufferSize, QUOTE_NONE);
          return true;
        }
      }
      if (idxSection >= 0)
        return false;
    }

    int idx = -1;
    for (;;)
    {
      if (ReadLine_(line, INI_BUFFERSIZE_, fp) < 0)
        return false;
      char* sp = SkipLeading_(line);
      if (*sp == '[')
        return false;
      if (*sp == ';' || *sp == '#')
        continue;
      char* ep = FindSeparator_(sp);
      if (ep == nullptr)
        continue;
      char* keyEnd = SkipTrailing_(ep, sp);
      if (idxKey >= 0)
      {
        if (++idx == idxKey)
        {
          *keyEnd = '\0';
          save_strncpy(Buffer, sp, BufferSize, QUOTE_NONE);
          return true;
        }
        continue;
      }
      if (Key != nullptr && EqualNoCase_(sp, static_cast<size_t>(keyEnd - sp), Key))
      {
        quote_option quotes;
        char* value = CleanValue_(ep + 1, &quotes);
        save_strncpy(Buffer, value, BufferSize, quotes);
        return true;
      }
    }
  }

  // The temporary file sits beside the file: its name with the last character
  // replaced by '~' ("banned_clients.ini" -> "banned_clients.in~").
  bool TempName_(const char* Filename, char* out)
  {
    const size_t len = strlen(Filename);
    if (len == 0 || len >= INI_MAXPATH_)
      return false;
    memcpy(out, Filename, len + 1);
    out[len - 1] = '~';
    return true;
  }

  // Output of a rewrite: remembers failures and whether the text so far ends a line.
  struct TIniWriter_
  {
    FILE* fp = nullptr;
    bool ok = true;
    char last = '\0'; // '\0' while nothing has been written

    void Write(const char* p, size_t n)
    {
      if (n == 0)
        return;
      if (fwrite(p, 1, n, fp) != n)
        ok = false;
      last = p[n - 1];
    }
    void Write(const char* s) { Write(s, strlen(s)); }
    void EndLineIfNeeded()
    {
      if (last != '\0' && last != '\n')
        Write("\n", 1);
    }
    void WriteSection(const char* Section)
    {
      char name[INI_BUFFERSIZE_ - 3];
      save_strncpy(name, Section, static_cast<int>(sizeof(name)), QUOTE_NONE);
      Write("[");
      Write(name);
      Write("]\n");
    }
    void WriteKey(const char* Key, const char* Value)
    {
      // key (at most 508 bytes) "=" value: the whole line at most 511 bytes.
      char line[INI_BUFFERSIZE_];
      save_strncpy(line, Key, INI_BUFFERSIZE_ - 3, QUOTE_NONE);
      size_t keyLen = strlen(line);
      line[keyLen++] = '=';
      const size_t valueLen = strlen(Value);
      const bool quote = strpbrk(Value, "\";#") != nullptr || (valueLen > 0 && Value[valueLen - 1] == ' ');
      save_strncpy(line + keyLen, Value, static_cast<int>(INI_BUFFERSIZE_ - keyLen),
                   quote ? QUOTE_ENQUOTE : QUOTE_NONE);
      Write(line);
      Write("\n", 1);
    }
  };

  // Puts the finished copy in the file's place in one rename, after flushing it
  // to disk; on any failure the copy goes and the file stays as it was.
  int Commit_(TIniWriter_& out, const char* tempName, const char* Filename)
  {
    struct stat st;
    if (stat(Filename, &st) == 0)
      fchmod(fileno(out.fp), st.st_mode & 07777); // keep a 0600 "login.ini" private
    if (fflush(out.fp) != 0 || fsync(fileno(out.fp)) != 0)
      out.ok = false;
    if (fclose(out.fp) != 0)
      out.ok = false;
    out.fp = nullptr;
    if (!out.ok || rename(tempName, Filename) != 0)
    {
      remove(tempName);
      return 0;
    }
    return 1;
  }

  int Abort_(TIniWriter_& out, FILE* rfp, const char* tempName)
  {
    if (rfp != nullptr)
      fclose(rfp);
    if (out.fp != nullptr)
      fclose(out.fp);
    remove(tempName);
    return 0;
  }
}

char* save_strncpy(char* dest, const char* source, int maxlen, quote_option option)
{
  if (dest == nullptr || maxlen <= 0)
    return dest;
  if (source == nullptr)
    source = "";
  if (option == QUOTE_ENQUOTE && maxlen < 3)
    option = QUOTE_NONE;
  int d = 0;
  switch (option)
  {
  case QUOTE_NONE:
    for (; d < maxlen - 1 && source[d] != '\0'; ++d)
      dest[d] = source[d];
    break;
  case QUOTE_ENQUOTE:
    dest[d++] = '"';
    for (int s = 0; source[s] != '\0' && d < maxlen - 2; ++s)
    {
      if (source[s] == '"')
      {
        if (d >= maxlen - 3)
          break; // no room for the backslash and the quote
        dest[d++] = '\\';
      }
      dest[d++] = source[s];
    }
    dest[d++] = '"';
    break;
  case QUOTE_DEQUOTE:
    // Forward copy: safe in place, the output never overtakes the input.
    for (int s = 0; source[s] != '\0' && d < maxlen - 1; ++s)
    {
      if ((source[s] == '\\' || source[s] == '"') && source[s + 1] == '"')
        ++s;
      dest[d++] = source[s];
    }
    break;
  }
  dest[d] = '\0';
  return dest;
}

int ini_gets(const char* Section, const char* Key, const char* DefValue, char* Buffer, int BufferSize,
             const char* Filename)
{
  if (Key == nullptr || Buffer == nullptr || BufferSize <= 0)
    return 0;
  bool found = false;
  if (FILE* fp = Filename != nullptr ? fopen(Filename, "rb") : nullptr)
  {
    found = GetKeyString_(fp, Section, Key, -1, -1, Buffer, BufferSize);
    fclose(fp);
  }
  if (!found)
    save_strncpy(Buffer, DefValue, BufferSize, QUOTE_NONE);
  return static_cast<int>(strlen(Buffer));
}

long ini_getl(const char* Section, const char* Key, long DefValue, const char* Filename)
{
  char buf[64];
  if (Key == nullptr || ini_gets(Section, Key, "", buf, sizeof(buf), Filename) == 0)
    return DefValue;
  const int base = (buf[1] == 'x' || buf[1] == 'X') ? 16 : 10;
  return strtol(buf, nullptr, base);
}

float ini_getf(const char* Section, const char* Key, float DefValue, const char* Filename)
{
  char buf[64];
  if (Key == nullptr || ini_gets(Section, Key, "", buf, sizeof(buf), Filename) == 0)
    return DefValue;
  return static_cast<float>(strtod(buf, nullptr));
}

int ini_getbool(const char* Section, const char* Key, int DefValue, const char* Filename)
{
  char buf[2];
  if (Key == nullptr)
    return DefValue;
  ini_gets(Section, Key, "", buf, sizeof(buf), Filename);
  switch (buf[0])
  {
  case '0': case 'F': case 'f': case 'N': case 'n':
    return 0;
  case '1': case 'T': case 't': case 'Y': case 'y':
    return 1;
  default:
    return DefValue;
  }
}

int ini_getsection(int idx, char* Buffer, int BufferSize, const char* Filename)
{
  if (idx < 0 || Buffer == nullptr || BufferSize <= 0)
    return 0;
  *Buffer = '\0';
  if (FILE* fp = Filename != nullptr ? fopen(Filename, "rb") : nullptr)
  {
    if (!GetKeyString_(fp, nullptr, nullptr, idx, -1, Buffer, BufferSize))
      *Buffer = '\0';
    fclose(fp);
  }
  return static_cast<int>(strlen(Buffer));
}

int ini_getkey(const char* Section, int idx, char* Buffer, int BufferSize, const char* Filename)
{
  if (idx < 0 || Buffer == nullptr || BufferSize <= 0)
    return 0;
  *Buffer = '\0';
  if (FILE* fp = Filename != nullptr ? fopen(Filename, "rb") : nullptr)
  {
    if (!GetKeyString_(fp, Section, nullptr, -1, idx, Buffer, BufferSize))
      *Buffer = '\0';
    fclose(fp);
  }
  return static_cast<int>(strlen(Buffer));
}

int ini_browse(INI_CALLBACK Callback, void* UserData, const char* Filename)
{
  if (Callback == nullptr || Filename == nullptr)
    return 0;
  FILE* fp = fopen(Filename, "rb");
  if (fp == nullptr)
    return 0;
  // One buffer: the current section's name, then the room left for a line.
  char buf[INI_BUFFERSIZE_];
  buf[0] = '\0';
  size_t nameLen = 0;
  for (;;)
  {
    char* line = buf + nameLen + 1;
    if (ReadLine_(line, static_cast<int>(INI_BUFFERSIZE_ - nameLen - 1), fp) < 0)
      break;
    char* sp = SkipLeading_(line);
    if (*sp == '\0' || *sp == ';' || *sp == '#')
      continue;
    char* ep = *sp == '[' ? strchr(sp, ']') : nullptr;
    if (ep != nullptr)
    {
      nameLen = static_cast<size_t>(ep - sp - 1);
      memmove(buf, sp + 1, nameLen);
      buf[nameLen] = '\0';
      continue;
    }
    ep = FindSeparator_(sp);
    if (ep == nullptr)
      continue;
    *SkipTrailing_(ep, sp) = '\0';
    quote_option quotes;
    char* value = CleanValue_(ep + 1, &quotes);
    if (quotes == QUOTE_DEQUOTE)
      save_strncpy(value, value, static_cast<int>(strlen(value) + 1), QUOTE_DEQUOTE);
    if (Callback(buf, sp, value, UserData) == 0)
      break;
  }
  fclose(fp);
  return 1;
}

int ini_puts(const char* Section, const char* Key, const char* Value, const char* Filename)
{
  char tempName[INI_MAXPATH_];
  if (Filename == nullptr || !TempName_(Filename, tempName))
    return 0;
  const char* section = Section != nullptr ? Section : "";
  TIniWriter_ out;

  FILE* rfp = fopen(Filename, "rb");
  if (rfp == nullptr)
  {
    // Only a file that is not there is created; one we may not read is left alone.
    if (errno != ENOENT)
      return 0;
    if (Key == nullptr || Value == nullptr)
      return 1;
    out.fp = fopen(tempName, "wb");
    if (out.fp == nullptr)
      return 0;
    if (*section != '\0')
      out.WriteSection(section);
    out.WriteKey(Key, Value);
    return Commit_(out, tempName, Filename);
  }

  if (Key != nullptr && Value != nullptr)
  {
    char current[INI_BUFFERSIZE_];
    if (GetKeyString_(rfp, Section, Key, -1, -1, current, sizeof(current)) && strcmp(current, Value) == 0)
    {
      fclose(rfp);
      return 1; // unchanged: not rewritten
    }
    rewind(rfp);
  }

  out.fp = fopen(tempName, "wb");
  if (out.fp == nullptr)
  {
    fclose(rfp);
    return 0;
  }

  char line[INI_BUFFERSIZE_];
  int n;
  if (*section != '\0')
  {
    bool found = false;
    while ((n = ReadLine_(line, sizeof(line), rfp)) >= 0)
    {
      if (IsHeaderOf_(line, section))
      {
        found = true;
        if (Key != nullptr)
          out.Write(line, static_cast<size_t>(n));
        break;
      }
      out.Write(line, static_cast<size_t>(n));
    }
    if (!found)
    {
      if (Key != nullptr && Value != nullptr)
      {
        out.EndLineIfNeeded();
        out.WriteSection(section);
        out.WriteKey(Key, Value);
      }
      if (ferror(rfp))
        return Abort_(out, rfp, tempName);
      fclose(rfp);
      return Commit_(out, tempName, Filename);
    }
  }

  bool atEnd = true;
  while ((n = ReadLine_(line, sizeof(line), rfp)) >= 0)
  {
    char* sp = SkipLeading_(line);
    if (*sp == '[')
    {
      // Next header: the new key goes right before it, after the section's tail.
      if (Key != nullptr && Value != nullptr)
        out.WriteKey(Key, Value);
      out.Write(line, static_cast<size_t>(n));
      atEnd = false;
      break;
    }
    if (Key == nullptr)
      continue; // deleting the section: its lines are dropped
    if (*sp != ';' && *sp != '#')
    {
      char* ep = FindSeparator_(sp);
      if (ep != nullptr && EqualNoCase_(sp, static_cast<size_t>(SkipTrailing_(ep, sp) - sp), Key))
      {
        if (Value != nullptr)
          out.WriteKey(Key, Value);
        atEnd = false;
        break;
      }
    }
    out.Write(line, static_cast<size_t>(n));
  }
  if (atEnd && Key != nullptr && Value != nullptr)
  {
    out.EndLineIfNeeded();
    out.WriteKey(Key, Value);
  }

  // The rest of the file, byte for byte.
  size_t got;
  while ((got = fread(line, 1, sizeof(line), rfp)) > 0)
    out.Write(line, got);
  if (ferror(rfp))
    return Abort_(out, rfp, tempName);
  fclose(rfp);
  return Commit_(out, tempName, Filename);
}

int ini_putl(const char* Section, const char* Key, long Value, const char* Filename)
{
  // Digits from the least significant, in unsigned arithmetic so LONG_MIN is exact.
  char buf[32];
  char* p = buf + sizeof(buf) - 1;
  *p = '\0';
  unsigned long magnitude = Value < 0 ? 0UL - static_cast<unsigned long>(Value) : static_cast<unsigned long>(Value);
  do
  {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (Value < 0)
    *--p = '-';
  return ini_puts(Section, Key, p, Filename);
}

int ini_putf(const char* Section, const char* Key, float Value, const char* Filename)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "%f", static_cast<double>(Value));
  return ini_puts(Section, Key, buf, Filename);
}
