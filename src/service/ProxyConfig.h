// Reading the module's configuration record (config/ProxyConfig.h) from the
// configuration table, with the findings of a configuration check, and the
// built-in texts the record falls back on.
#pragma once

#include <string>

#include "config/ProxyConfig.h"

struct CField;
struct ConfigCheck;

// The default of MailHostAttrs: the one attribute "mailHost". Read only.
extern char* gapszDefaultMailHostAttrs[];

// Fills the record from the table. Replaces the table's LdapHost and BaseDN
// entries by the parts of LdapUrl (or its default) when that parses. With
// pcc, also adds what is wrong to it: keys the module does not read, numbers
// that do not parse or are out of their range (the default applies), flag
// values that are not flag words, relays that cannot be used, ignored list
// entries, files that cannot be read; fatal among them: no usable relay, an
// access rule that cannot be read, a LogDir that cannot be written (with
// LogTarget file).
// What a valid table gives the record is the same either way.
// What a configuration check says of an access rule text that cannot be
// read, pszBadRule being the rule at fault (escaped here).
std::string ProxyConfig_AccessFinding(const char* pszBadRule);

void ProxyConfig_ReferenceCField(ProxyConfig* me, CField* pcf, ConfigCheck* pcc = nullptr);

// The built-in banner text, made once per process and never changed:
// "Tarnwell (Corvalis <version>[ Patch <patch level>] (built <date>))".
const char* ProxyConfig_DefaultBanner();
