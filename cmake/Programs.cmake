# The two editions of the branding editor, built from the same units with their own edition description.
