// placeholder until the stream layer lands
