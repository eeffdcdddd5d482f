#!/usr/bin/env bash
# Client certificates and directory entries for the certificate-to-user
# mapping tests, added to a test directory that start-slapd.sh runs in DIR.
#
#   certtouid-data.sh DIR
#
# Certificates are made with certutil (self-signed, EC keys) and written to
# DIR/certs/<name>.der; "imposter" has the subject of "one" with a key of its
# own, so it is made in a second database (NSS keeps one nickname per
# subject). Entries, under o=internet:
#   ou=certs            uid=one (holds one.der), uid=twin1 and uid=twin2 (both
#                       uid twin), uid=attruser (description = its subject),
#                       cn=Nouid (no uid), uid=longdn (a name of over 1200 bytes)
#   dc=hosted           an active hosted domain (its users under ou=people;
#                       uid=huser holds huser.der)
#   dc=hosted2          its users under "ou=Sales (EU)", which is the domain's base
#   dc=asleep           an inactive one
#   dc=twice            named by two domain entries
#   o=plain             a domain entry without dc parts
set -euo pipefail

dir=$(cd "${1:?usage: certtouid-data.sh DIR}" && pwd)
certs=$dir/certs
rm -rf "$certs"
mkdir -p "$certs/db" "$certs/db2"
certutil -N -d "sql:$certs/db" --empty-password
certutil -N -d "sql:$certs/db2" --empty-password
head -c 1024 /dev/urandom >"$certs/noise"

serial=100
# make_cert NAME SUBJECT [DB]
make_cert() {
  local db=${3:-$certs/db}
  serial=$((serial + 1))
  certutil -S -d "sql:$db" -n "$1" -s "$2" -x -t "u,u,u" -k ec -q nistp256 -m "$serial" -v 12 \
    -z "$certs/noise" >/dev/null 2>&1
  certutil -L -d "sql:$db" -n "$1" -r >"$certs/$1.der"
}

make_cert one "UID=one,OU=certs,O=internet"
make_cert imposter "UID=one,OU=certs,O=internet" "$certs/db2"
make_cert twin "CN=Twin,UID=twin,O=Example"
make_cert nobody "CN=Nobody,UID=nobody,O=Example"
make_cert star "CN=Star,UID=o*,O=Example"
make_cert attruser "CN=Attr User,O=Example"
make_cert nouid "CN=Nouid,OU=certs,O=internet"
make_cert longdn "CN=Long,UID=longdn,O=Example"
make_cert huser "UID=huser,OU=people,DC=hosted,O=internet"
make_cert suser "UID=suser,OU=people,DC=asleep,O=internet"
make_cert tuser "UID=tuser,OU=people,DC=twice,O=internet"
make_cert puser "UID=puser,O=plain,O=internet"
make_cert sales "CN=Sales,UID=sales,O=Example"

b64() { base64 -w0 "$certs/$1.der"; }

cat >"$certs/data.ldif" <<LDIF
dn: ou=certs,o=internet
objectClass: organizationalUnit
ou: certs

dn: uid=one,ou=certs,o=internet
objectClass: inetOrgPerson
uid: one
cn: Cert One
sn: One
userCertificate;binary:: $(b64 one)

dn: uid=twin1,ou=certs,o=internet
objectClass: inetOrgPerson
uid: twin1
uid: twin
cn: Twin One
sn: Twin

dn: uid=twin2,ou=certs,o=internet
objectClass: inetOrgPerson
uid: twin2
uid: twin
cn: Twin Two
sn: Twin

dn: uid=attruser,ou=certs,o=internet
objectClass: inetOrgPerson
uid: attruser
cn: Attr User
sn: User
description: CN=Attr User,O=Example

dn: cn=Nouid,ou=certs,o=internet
objectClass: organizationalRole
cn: Nouid

dn: dc=hosted,o=internet
objectClass: domain
objectClass: inetDomain
dc: hosted
inetDomainStatus: active
inetDomainBaseDn: dc=hosted,o=internet

dn: ou=people,dc=hosted,o=internet
objectClass: organizationalUnit
ou: people

dn: uid=huser,ou=people,dc=hosted,o=internet
objectClass: inetOrgPerson
uid: huser
cn: Hosted User
sn: User
userCertificate;binary:: $(b64 huser)

dn: dc=hosted2,o=internet
objectClass: domain
objectClass: inetDomain
dc: hosted2
inetDomainBaseDn: ou=Sales (EU),dc=hosted2,o=internet

dn: ou=Sales (EU),dc=hosted2,o=internet
objectClass: organizationalUnit
ou: Sales (EU)

dn: uid=sales,ou=Sales (EU),dc=hosted2,o=internet
objectClass: inetOrgPerson
uid: sales
cn: Sales User
sn: User

dn: dc=asleep,o=internet
objectClass: domain
objectClass: inetDomain
dc: asleep
inetDomainStatus: inactive
inetLabeledUri: ldap:///dc=asleep,o=internet?sub??

dn: ou=people,dc=asleep,o=internet
objectClass: organizationalUnit
ou: people

dn: uid=suser,ou=people,dc=asleep,o=internet
objectClass: inetOrgPerson
uid: suser
cn: Sleeping User
sn: User

dn: dc=twice,o=internet
objectClass: domain
objectClass: inetDomain
dc: twice
inetDomainBaseDn: dc=twice,o=internet

dn: ou=people,dc=twice,o=internet
objectClass: organizationalUnit
ou: people

dn: uid=tuser,ou=people,dc=twice,o=internet
objectClass: inetOrgPerson
uid: tuser
cn: Twice User
sn: User

dn: cn=twice-alias,o=internet
objectClass: organizationalRole
objectClass: inetDomain
cn: twice-alias
inetLabeledUri: ldap:///dc=twice,o=internet?sub??

dn: o=plain,o=internet
objectClass: organization
objectClass: inetDomain
o: plain
inetDomainBaseDn: o=plain,o=internet

dn: uid=puser,o=plain,o=internet
objectClass: inetOrgPerson
uid: puser
cn: Plain User
sn: User

LDIF

# back_mdb keeps an RDN (with its normalised form) within 511 bytes: the long
# name is made of six levels of about 200 bytes.
long_base=ou=certs,o=internet
for level in a b c d e f; do
  ou=$level$(printf 'x%.0s' $(seq 200))
  long_base="ou=$ou,$long_base"
  printf 'dn: %s\nobjectClass: organizationalUnit\nou: %s\n\n' "$long_base" "$ou"
done >>"$certs/data.ldif"
printf 'dn: uid=longdn,%s\nobjectClass: inetOrgPerson\nuid: longdn\ncn: Long\nsn: Long\n' "$long_base" \
  >>"$certs/data.ldif"

ldapadd -x -H "ldap://127.0.0.1:$(cat "$dir/port")/" -D cn=admin,o=internet -w "$(cat "$dir/rootpw")" \
  -f "$certs/data.ldif" >/dev/null
