// The two fixed texts the program prints instead of working. The usage text
// is French and stored in code page 850 bytes (\x82 is e-acute, \x8A e-grave,
// \x88 e-circumflex, \x8C i-circumflex, \x93 o-circumflex, \xF8 the degree
// sign): it is written byte for byte as stored, whatever the terminal.
#include "front/texts.h"

#ifndef BREPL_VERSION
#error "BREPL_VERSION comes from the project version"
#endif

// clang-format off
const char* const usage_text[] = {
    "brepl version " BREPL_VERSION,
    "",
    "Usage: brepl [options] [fichier(s) d'entr\x82" "e] [fichiers de sortie]",
    "Les options sont:",
    "-s<cha\x8Cne> Recherche la cha\x8Cne",
    "-r[cha\x8Cne] Remplace la cha\x8Cne. Utiliser '-r' pour effacer la cha\x8Cne",
    "-i         Ignore la casse dans la recherche",
    "-B         Affiche seulement les buffers de cherche et remplace",
    "-f         Force l'\x82" "crasement du fichier de sortie",
    "-o         Ecrase le fichier d'entr\x82" "e",
    "-c[n]      Affiche le contexte de recherche, 'n' est le nb d'octets du contexte",
    "-x[n]      Affiche le contexte en hexa, 'n' est le nb d'octets du contexte",
    "-b         Affiche la position en octets dans le fichier",
    "-l         Affiche les noms de fichier et n\xF8 de ligne (d\x82" "faut)",
    "-h         supprime les noms de fichier en affichant les positions ou contextes",
    "-du        converti un fichier ASCII DOS  en UNIX (cr/lf -> lf)",
    "-ud        converti un fichier ASCII UNIX en DOS (lf -> cr/lf)",
    "-F         mode 'Filtre', entr\x82" "e depuis stdin sortie \x82ventuelle sur stdout",
    "-G         affiche la GNU General Public Licence",
    "",
    "Les caract\x8Are de contr\x93le doivent \x88tre pr\x82" "c\x82" "d\x82s d'un ':' dans la cha\x8Cne suivi",
    "du code du caract\x8Are. Soit 3 chiffres d\x82" "cimaux, soit ':x' suivi de 2 chiffres",
    "hexad\x82" "cimaux. pour entrer ':' utiliser '::'",
    nullptr,
};

const char* const licence_text[] = {
    "This program is free software; you can redistribute it and/or modify",
    "it under the terms of the GNU General Public License as published by",
    "the Free Software Foundation; either version 2 of the License, or",
    "(at your option) any later version.",
    "",
    "This program is distributed in the hope that it will be useful,",
    "but WITHOUT ANY WARRANTY; without even the implied warranty of",
    "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the",
    "GNU General Public License for more details.",
    "",
    "You should have received a copy of the GNU General Public License along",
    "with this program; if not, write to the Free Software Foundation, Inc.,",
    "51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA.",
    nullptr,
};
// clang-format on
