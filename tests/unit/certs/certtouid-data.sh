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

# entry DN "CLASS..." [LINE...]: one LDIF entry, named by the first part of
# its DN (the attribute "ou", "uid", ... of that part), then LINEs
entry() {
  local dn=$1 classes=$2 rdn=${1%%,*} class line
  shift 2
  printf 'dn: %s\n' "$dn"
  for class in $classes; do printf 'objectClass: %s\n' "$class"; done
  printf '%s: %s\n' "${rdn%%=*}" "${rdn#*=}"
  for line; do printf '%s\n' "$line"; done
  printf '\n'
}
# unit DN
unit() { entry "$1" organizationalUnit; }
# person DN CN SN [LINE...]
person() { entry "$1" inetOrgPerson "cn: $2" "sn: $3" "${@:4}"; }
# twin DN CN: a person whose second uid is "twin"
twin() { entry "$1" inetOrgPerson "uid: twin" "cn: $2" "sn: Twin"; }
# role DN
role() { entry "$1" organizationalRole; }
# domain DN [LINE...]: an entry that names a hosted domain; its other class
# follows from the attribute it is named by (dc, o or cn)
domain() {
  local -A classes=([dc]=domain [o]=organization [cn]=organizationalRole)
  entry "$1" "${classes[${1%%=*}]} inetDomain" "${@:2}"
}

{
  unit "ou=certs,o=internet"
  person "uid=one,ou=certs,o=internet" "Cert One" One "userCertificate;binary:: $(b64 one)"
  twin "uid=twin1,ou=certs,o=internet" "Twin One"
  twin "uid=twin2,ou=certs,o=internet" "Twin Two"
  person "uid=attruser,ou=certs,o=internet" "Attr User" User "description: CN=Attr User,O=Example"
  role "cn=Nouid,ou=certs,o=internet"

  domain "dc=hosted,o=internet" "inetDomainStatus: active" "inetDomainBaseDn: dc=hosted,o=internet"
  unit "ou=people,dc=hosted,o=internet"
  person "uid=huser,ou=people,dc=hosted,o=internet" "Hosted User" User "userCertificate;binary:: $(b64 huser)"

  domain "dc=hosted2,o=internet" "inetDomainBaseDn: ou=Sales (EU),dc=hosted2,o=internet"
  unit "ou=Sales (EU),dc=hosted2,o=internet"
  person "uid=sales,ou=Sales (EU),dc=hosted2,o=internet" "Sales User" User

  domain "dc=asleep,o=internet" "inetDomainStatus: inactive" "inetLabeledUri: ldap:///dc=asleep,o=internet?sub??"
  unit "ou=people,dc=asleep,o=internet"
  person "uid=suser,ou=people,dc=asleep,o=internet" "Sleeping User" User

  domain "dc=twice,o=internet" "inetDomainBaseDn: dc=twice,o=internet"
  unit "ou=people,dc=twice,o=internet"
  person "uid=tuser,ou=people,dc=twice,o=internet" "Twice User" User
  domain "cn=twice-alias,o=internet" "inetLabeledUri: ldap:///dc=twice,o=internet?sub??"

  domain "o=plain,o=internet" "inetDomainBaseDn: o=plain,o=internet"
  person "uid=puser,o=plain,o=internet" "Plain User" User

  # back_mdb keeps an RDN (with its normalised form) within 511 bytes: the
  # long name is made of six levels of about 200 bytes.
  long_base=ou=certs,o=internet
  for level in a b c d e f; do
    long_base="ou=$level$(printf 'x%.0s' $(seq 200)),$long_base"
    unit "$long_base"
  done
  person "uid=longdn,$long_base" Long Long
} >"$certs/data.ldif"

ldapadd -x -H "ldap://127.0.0.1:$(cat "$dir/port")/" -D cn=admin,o=internet -w "$(cat "$dir/rootpw")" \
  -f "$certs/data.ldif" >/dev/null
