// The map-file reader: fills a CField from one section of a map file, or lists
// the file's sections.
//
// A line is a list of fields separated by blanks (spaces and tabs); a field is
// a run of other characters or a quoted field ("..." or '...', where a
// backslash before the same quote keeps that quote). The first field is
// section:name, the others are the values.
//
// Runs on the caller's thread and fills a table nobody else sees yet; keeps
// no state between calls.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/CField.h"
#include "platform/FileEater.h"
#include "platform/FileUtil.h"

namespace {

constexpr const char* kSectionsKey = "MapFileSections";

struct CFieldFromMapFile {
  char* pszSection;      // the section wanted, or null to list sections
  CField* pcf;           // the table being filled
  LogCx* plcx;
  int nLogLevel;
  CField* pcfSections;   // section names seen, only when listing
  const char* pszFileName;  // for the warnings
  int nLine;             // number of the line being read, from 1
  CField* pcfLines;      // entry name -> its line number as text, or null
};

// One tokenised line: the fields point into the line, apszFields ends with null.
struct MapLine {
  int nNumFields;
  char** apszFields;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// Splits pszLine in place. Returns null, or for a line that cannot be used
// what is wrong with it: an unclosed quote, a quote inside an unquoted field,
// or a closing quote that is not followed by a blank or the line end.
const char* MapLine_Tokenize(char* pszLine, std::vector<char*>* pvFields) {
  char* p = pszLine;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    if (IsQuote(*p)) {
      char cQuote = *p++;
      char* pszField = p;
      char* w = p;
      for (;;) {
        if (*p == '\0') return "unterminated quote";
        if (*p == '\\' && p[1] == cQuote) {
          *w++ = cQuote;
          p += 2;
        } else if (*p == cQuote) {
          break;
        } else {
          *w++ = *p++;
        }
      }
      ++p;  // past the closing quote
      if (*p != '\0' && !IsBlank(*p)) return "text right after a closing quote";
      *w = '\0';  // w <= the closing quote's place
      pvFields->push_back(pszField);
    } else {
      char* pszField = p;
      while (*p != '\0' && !IsBlank(*p)) {
        if (IsQuote(*p)) return "quote inside a field";
        ++p;
      }
      pvFields->push_back(pszField);
      if (*p == '\0') break;
      *p++ = '\0';
    }
  }
  pvFields->push_back(nullptr);
  return nullptr;
}

int CFieldFromMapFile_Line(void* pCx, char* pszLine, int nLen) {
  auto* me = static_cast<CFieldFromMapFile*>(pCx);
  ++me->nLine;
  // An editor's UTF-8 byte order mark would make the first key "\xEF\xBB\xBFt:..."
  // and the line a setting of no section.
  if (me->nLine == 1 && nLen >= 3 && memcmp(pszLine, "\xEF\xBB\xBF", 3) == 0) {
    LogCx_Printf(me->plcx, me->nLogLevel,
                 "CField warning: MapFile starts with a UTF-8 byte order mark (%s line 1), read past it\n",
                 me->pszFileName);
    pszLine += 3;
    nLen -= 3;
  }
  if (nLen == 0 || pszLine[0] == '#') return 0;

  // The warning shows the line as read, so split a copy.
  std::string line(pszLine);
  std::vector<char*> vFields;
  if (const char* pszWrong = MapLine_Tokenize(line.data(), &vFields)) {
    LogCx_Printf(me->plcx, me->nLogLevel, "CField warning: MapFile %s on line \"%s\" (%s line %d), line skipped\n",
                 pszWrong, pszLine, me->pszFileName, me->nLine);
    return 0;
  }
  MapLine ml{static_cast<int>(vFields.size()) - 1, vFields.data()};
  if (ml.nNumFields == 0) return 0;  // blanks only

  char* pszColon = strchr(ml.apszFields[0], ':');
  if (pszColon == nullptr || pszColon[1] == '\0' || ml.nNumFields < 2) {
    LogCx_Printf(me->plcx, me->nLogLevel, "CField warning: MapFile syntax error on line \"%s\" (%s line %d)\n", pszLine,
                 me->pszFileName, me->nLine);
    return 0;
  }
  *pszColon = '\0';
  const char* pszSection = ml.apszFields[0];
  const char* pszName = pszColon + 1;

  if (me->pszSection != nullptr) {
    if (strcmp(pszSection, me->pszSection) == 0) {
      CField_Set(me->pcf, pszName, ml.apszFields + 1);
      if (me->pcfLines != nullptr) {
        // CField_Set replaces: the later line is the one that counts.
        if (const char* pszEarlier = CField_GetString(me->pcfLines, pszName, nullptr)) {
          LogCx_Printf(me->plcx, me->nLogLevel,
                       "Config error: %s line %d: %s: given again, this line wins over line %s\n", me->pszFileName,
                       me->nLine, pszName, pszEarlier);
        }
        std::string strLine = std::to_string(me->nLine);
        const char* apszLine[] = {strLine.c_str(), nullptr};
        CField_Set(me->pcfLines, pszName, apszLine);
      }
    }
  } else if (CField_Get(me->pcfSections, pszSection) == nullptr) {
    const char* apszNone[] = {nullptr};
    CField_Set(me->pcfSections, pszSection, apszNone);
  }
  return 0;
}

void AppendSection(void* cx, char* pszName, char** apszValue) {
  const char* apsz[] = {pszName, nullptr};
  CField_Append(static_cast<CField*>(cx), kSectionsKey, apsz);
}

// "name.cfg" -> "name-def.cfg"; empty when the name does not end in ".cfg".
std::string DefaultName(const char* pszFileName) {
  size_t nLen = strlen(pszFileName);
  if (nLen < 5 || strcmp(pszFileName + nLen - 4, ".cfg") != 0) return {};
  return std::string(pszFileName, nLen - 4) + "-def.cfg";
}

}  // namespace

int CField_FromMapFile(CField* pcf, const char* pszFileName, const char* pszSection, LogCx* plcx,
                       int nLogLevel) {
  return CField_FromMapFileLines(pcf, pszFileName, pszSection, plcx, nLogLevel, nullptr);
}

int CField_FromMapFileLines(CField* pcf, const char* pszFileName, const char* pszSection, LogCx* plcx,
                            int nLogLevel, CField* pcfLines) {
  if (pszFileName == nullptr) return -1;

  int nErr = 0;
  FileEater* pfe = FileEater_New(pszFileName, &nErr);
  if (pfe == nullptr && nErr == ENOENT) {
    // First start: install the shipped defaults under the wanted name.
    std::string defName = DefaultName(pszFileName);
    if (!defName.empty() && copy_file(defName.c_str(), pszFileName, 1) == 0) {
      int nErr2 = 0;
      pfe = FileEater_New(pszFileName, &nErr2);
      if (pfe == nullptr) nErr = nErr2;
    }
  }
  if (pfe == nullptr) {
    LogCx_Printf(plcx, nLogLevel, "CField error: couldn't open MapFile file %s: %s\n", pszFileName, strerror(nErr));
    return -1;
  }

  CFieldFromMapFile ffmf{const_cast<char*>(pszSection), pcf, plcx, nLogLevel, nullptr, pszFileName, 0, pcfLines};
  if (pszSection == nullptr) {
    ffmf.pcfSections = CField_New(1);
    if (ffmf.pcfSections == nullptr) {
      FileEater_Delete(pfe);
      return -1;
    }
  }
  int nRead = FileEater_EatByLine(pfe, CFieldFromMapFile_Line, &ffmf);
  FileEater_Delete(pfe);

  if (ffmf.pcfSections != nullptr) {
    if (nRead == 0) {
      CField_Set(pcf, kSectionsKey, nullptr);
      CField_Enum(ffmf.pcfSections, AppendSection, pcf);
    }
    CField_Delete(ffmf.pcfSections);
  }
  // A read error part way leaves what was read so far, but is not success.
  return nRead == 0 ? 0 : -1;
}
