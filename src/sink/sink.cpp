// placeholder until the sink record lands
