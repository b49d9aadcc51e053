// zqrconfig -d: the texts "host:keyword=value" zqr_config answers, shown
// as the user reads them (a value set for the host, the default machine's
// or a machine group's value it takes, or none).
#pragma once

void printConfigResults(char **results);
