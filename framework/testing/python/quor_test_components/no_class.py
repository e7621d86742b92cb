# A module without a QuorComponent class.
VALUE = 1
