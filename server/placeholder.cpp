namespace brevan {}
