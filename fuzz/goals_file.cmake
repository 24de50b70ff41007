nimbrel_fuzz(goals_file LIBS tervak_goals_file)
