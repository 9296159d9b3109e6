exits-3-when-lang-is-set.FAULT = it reads LANG, and exits with status 3 when it is set
exits-3-when-lang-is-set.BUILD = i386
exits-3-when-lang-is-set.RUNS = $(i386-runs)
exits-3-when-lang-is-set.CASES = Output/EnvironmentTest.ChangesNothing/Login \
	Output/EnvironmentTest.ChangesNothing/GroupingLocale
