// Readers given something that is not a regular file.
