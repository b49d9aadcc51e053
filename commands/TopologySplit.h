// The topology file split of zqrconfig -i -t: a cluster configuration file
// of stanzas, each opened by a label line ("name:" and optional text), of
// which "zq-config" and "zq-setup" hold configuration-file keywords and
// "zq-regions" administration stanzas. gen_tmp_configs copies the first two
// into the temporary configuration file and the third into the temporary
// administration file, and answers how many stanzas it used ("zq-config"
// and "zq-regions" count, "zq-setup" does not).
#pragma once

// The stanza count; 0 when the topology file cannot be opened or holds no
// such stanza. Both temporary files exist (empty) when it is called.
int gen_tmp_configs(const char *topologyFile, const char *configFile, const char *adminFile);
// 1 for a label line: not a comment or blank line, and a colon in it.
int is_label_line(char *line);
